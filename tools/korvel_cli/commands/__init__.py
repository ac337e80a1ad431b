"""The commands, a module per group; each define_NAME adds a command's options and what runs it."""
