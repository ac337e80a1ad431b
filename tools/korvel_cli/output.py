"""Every byte for stdout and stderr goes through emit(), which writes it all
or raises BrokenPipeError; and how the agent's values are shown to a person."""

import binascii
import json
import stat as statmodule
import sys

from .transfer import Content, write_all


def emit(stream, data):
    """Writes bytes to stdout or stderr after any text already written there."""
    stream.flush()
    write_all(stream.fileno(), data)


def print_json(value, stream, compact=False):
    # UTF-8 whatever the locale: names and messages are UTF-8 on the wire and
    # an ASCII or Latin-1 terminal encoding must not make printing fail.
    if compact:
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    else:
        text = json.dumps(value, indent=2, ensure_ascii=False)
    emit(stream, (text + "\n").encode("utf-8"))


def print_text(text):
    emit(sys.stdout, text.encode("utf-8"))


def decoded(text):
    """Base64 content made readable: text when it is UTF-8, else left encoded."""
    if isinstance(text, Content):
        try:
            return b"".join(text.chunks).decode("utf-8")
        except UnicodeDecodeError:
            return {"base64": bytes(text.text).decode("ascii")}
    if not isinstance(text, str):
        return text
    import base64  # here: of the commands only raw shows decoded content

    try:
        data = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        return text
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return {"base64": text}


def content_keys(request):
    """Which members of a result's value are Base64 content, for this request.

    None stands for the value itself."""
    if not isinstance(request, dict):
        return ()
    if request.get("operation") == "git":
        return ("stdout", "stderr")
    if request.get("operation") == "fs" and request.get("method") in ("readFile", "handle-readFile"):
        return (None,)
    return ()


def readable(message, request):
    shown = dict(message)
    if shown.get("kind") == "progress":
        shown["value"] = decoded(shown.get("value"))
    elif shown.get("kind") == "result":
        for key in content_keys(request):
            if key is None:
                shown["value"] = decoded(shown.get("value"))
            elif isinstance(shown.get("value"), dict) and key in shown["value"]:
                value = dict(shown["value"])
                value[key] = decoded(value[key])
                shown["value"] = value
    return shown


def printable_name(name):
    """A name on a line of its own: quoted as JSON when it holds control
    characters, so that one name never reads as two."""
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        return json.dumps(name, ensure_ascii=False)
    return name


def entry_type(record):
    if record.get("symlink"):
        return "symbolic link"
    if record.get("directory"):
        return "directory"
    if record.get("file"):
        return "regular file"
    return "other"


def stat_text(path, record):
    mode = record.get("mode", 0)
    mtime = record.get("mtimeMs")
    when = ""
    if isinstance(mtime, (int, float)):
        import datetime

        moment = datetime.datetime.fromtimestamp(mtime / 1000.0, datetime.timezone.utc)
        when = moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] + " UTC"
    rows = [
        ("path", printable_name(path)),
        ("type", entry_type(record)),
        ("size", record.get("size")),
        ("mode", "{:o} {} ({})".format(mode, statmodule.filemode(mode), mode)),
        ("links", record.get("nlink")),
        ("inode", record.get("ino")),
        ("device", record.get("dev")),
        ("modified", "{} ({} ms)".format(when, mtime)),
    ]
    return "".join("{:<10}{}\n".format(key + ":", value) for key, value in rows)
