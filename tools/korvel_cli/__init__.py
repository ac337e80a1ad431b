"""The modules of tools/korvel, the command-line client of korvel-remote-helper.

From the foundations up, each module importing only those above it:

    errors        exit statuses and the exceptions that lead to them
    protocol      the client's version and what it and the agent agree on
    text          words and lines made fit to show or to send
    transfer      reading the agent's lines, and moving file content both ways
    output        every byte for stdout and stderr, and how values are shown
    remote        the POSIX sh that runs on an ssh host: the launchers
    transport     how a session reaches an agent: locally or through ssh
    session       one agent's lines in and out; the session that re-attaches
    exchange      requests and their replies, Ctrl-C as a cancel; what a command sees
    arguments     the argparse pieces that the command line and the commands share
    command_line  the global options, the table of commands, the parser
    commands/     the commands, a module per group, each defining its own options
    install       `korvel --ssh HOST install`
    main          from start to exit: streams, signals, the exit status

command_line names each command's module in its table and imports it only
when it builds that command's parser, so that a start loads what its command
needs and no more.
"""
