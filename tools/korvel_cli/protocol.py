"""The client's version, and what it and the agent agree on."""

VERSION = "1.1"
PROTOCOL = 2
# The agent ends its session, without a word, at an input line longer than
# this (line feed included), so such a request is refused here instead.
LINE_LIMIT = 96 * 1024 * 1024
HELLO_TIMEOUT = 10.0
