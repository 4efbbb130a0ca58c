"""Configurations for the agent, built from Python values.

    config_xml(tray(), [frontoffice(), frontoffice("2", type="QV::Client::Tabelon", dir=...)])

A dict becomes an element holding one element per key, a list repeats its
element, anything else is a text. tray() cycles every 2 seconds unless
told otherwise (NO_PAUSE: one cycle right after the other).
"""

EVERY_2_SECONDS = ":2"
NO_PAUSE = "00"


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def xml_element(name, value, depth=1):
    pad = "  " * depth
    if isinstance(value, dict):
        inner = "".join(xml_element(k, v, depth + 1) for k, v in value.items())
        return f"{pad}<{name}>\n{inner}{pad}</{name}>\n"
    if isinstance(value, list):
        return "".join(xml_element(name, v, depth) for v in value)
    return f"{pad}<{name}>{xml_escape(str(value))}</{name}>\n"


def config_xml(tray, frontoffices, tray_attributes="", extra=""):
    """The configuration file: tray_application (with tray_attributes such as ' visible="0"'),
    the front offices (none: no frontoffices element) and extra text before the end."""
    body = xml_element("tray_application", tray).replace("<tray_application>",
                                                         f"<tray_application{tray_attributes}>", 1)
    if frontoffices:
        body += xml_element("frontoffices", {"frontoffice": list(frontoffices)})
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<config>\n{body}{extra}</config>\n'


def tray(refresh_rate_new=EVERY_2_SECONDS, **extra):
    return {"refresh_rate_new": refresh_rate_new, "rsync_passwd": "rs-secret", **extra}


def frontoffice(store="1", **extra):
    """An active front office of company acme whose identity is complete: login shop{store}, password pw{store}."""
    fo = {"type": "QV::Client::Integrators::ExportAsCSV", "active": "1",
          "quorvel": {"company": "acme", "store": store, "login": "shop" + store, "passwd": "pw" + store,
                      "host": "shop.acme.example"}}
    fo.update(extra)
    return fo
