#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Asks a rule provider for its rules of channel 0, as the analytics service does, and
# checks that the answer is namespace-well-formed: every prefix of an element or an
# attribute is declared, and so is the prefix of every QName value a client resolves
# (a rule's Type, an option's RuleType). Prints the answer; exits 1 with the reason.
#
#   check_namespaces.py BUS_NAME OBJECT_PATH INTERFACE
import sys
import xml.sax
from gi.repository import Gio, GLib

QNAME_VALUES = ("Type", "RuleType")


class Scopes(xml.sax.handler.ContentHandler):
    def __init__(self):
        super().__init__()
        self.declared = [{"xml"}]  # the prefixes in scope, one set per open element
        self.pending = set()  # declared by the element about to start

    def startPrefixMapping(self, prefix, uri):
        self.pending.add(prefix)

    def startElementNS(self, name, qname, attrs):
        self.declared.append(self.declared[-1] | self.pending)
        self.pending = set()
        for (_, local), value in attrs.items():
            if local in QNAME_VALUES and ":" in value and value.split(":", 1)[0] not in self.declared[-1]:
                raise ValueError(f'{name[1]} {local}="{value}": the prefix is not declared')

    def endElementNS(self, name, qname):
        self.declared.pop()


def main():
    name, path, iface = sys.argv[1:4]
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
    reply = bus.call_sync(name, path, iface, "GetRules", GLib.Variant("(iiii)", (0, 1920, 1080, 0)),
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000, None)
    answer = reply.unpack()[0]
    print(answer)
    parser = xml.sax.make_parser()
    parser.setFeature(xml.sax.handler.feature_namespaces, True)
    parser.setContentHandler(Scopes())
    try:
        parser.feed(answer)
        parser.close()
    except (xml.sax.SAXException, ValueError) as e:  # an element's, an attribute's or a value's prefix
        print(f"{name}: GetRules answer is not namespace-well-formed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
