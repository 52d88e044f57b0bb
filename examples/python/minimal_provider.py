#!/usr/bin/python3
# A minimal rule provider in Python with GLib's bindings (Debian: python3-gi): owns its
# bus name, registers one rule type whenever the analytics service appears, keeps its
# rules in memory and signals RulesChanged when a channel's rules change.
# SPDX-License-Identifier: GPL-2.0-or-later
import re
from gi.repository import Gio, GLib

NAME, OBJECT = "com.vorn.Analytics.Example1.Python", "/com/vorn/Analytics/Example1/Python"
IFACE, TYPE, TT = "com.vorn.Analytics.Example1.Rules", "ex:Zone", "http://www.onvif.org/ver10/schema"
# Every text declares each prefix it uses, ex of the type's name too.
NS = f'xmlns:tt="{TT}" xmlns:ex="urn:example"'
XML = f"""<node><interface name="{IFACE}">
 <method name="CreateRules"><arg type="i"/><arg type="i"/><arg type="i"/><arg type="i"/><arg type="s"/></method>
 <method name="ModifyRules"><arg type="i"/><arg type="i"/><arg type="i"/><arg type="i"/><arg type="s"/></method>
 <method name="GetRules"><arg type="i"/><arg type="i"/><arg type="i"/><arg type="i"/><arg type="s" direction="out"/></method>
 <method name="DeleteRules"><arg type="i"/><arg type="as"/></method>
 <signal name="RulesChanged"><arg type="i"/></signal></interface></node>"""
DESCRIPTION = (f'<tt:RuleDescription Name="{TYPE}" {NS}><tt:Parameters>'
               '<tt:ElementItemDescription Name="Field" Type="tt:Polygon"/></tt:Parameters></tt:RuleDescription>')
OPTIONS = f'<tt:RuleOptions Name="Field" RuleType="{TYPE}" {NS}><tt:PolygonOptions/></tt:RuleOptions>'
RULE = re.compile(r'<tt:Rule Name="([^"]*)" Type="([^"]*)".*?</tt:Rule>', re.S)
rules = {(0, "Example zone"): f'<tt:Rule Name="Example zone" Type="{TYPE}"><tt:Parameters>'
         '<tt:ElementItem Name="Field"><tt:Polygon/></tt:ElementItem></tt:Parameters></tt:Rule>'}


def on_call(bus, sender, path, iface, method, args, call):
    channel = args[0]
    if method == "GetRules":
        listed = "".join(r for (c, _), r in rules.items() if c == channel)
        return call.return_value(GLib.Variant("(s)", (f'<tt:RuleList {NS}>{listed}</tt:RuleList>',)))
    if method == "DeleteRules":
        for name in args[1]:
            rules.pop((channel, name), None)
    else:  # CreateRules, ModifyRules: check every rule before storing any
        found = [(m.group(1), m.group(0)) for m in RULE.finditer(args[4]) if m.group(2) == TYPE]
        create = method == "CreateRules"
        if not found or len(found) != args[4].count("<tt:Rule ") or any(
                ((channel, n) in rules) == create for n, _ in found):
            return call.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "rules refused")
        rules.update({(channel, n): r for n, r in found})
    call.return_value(None)
    bus.emit_signal(None, OBJECT, IFACE, "RulesChanged", GLib.Variant("(i)", (channel,)))


def on_service(bus, name, owner):  # at start, and whenever the service comes back
    bus.call(owner, "/com/vorn/Onvif/Analytics1", "com.vorn.Onvif.Analytics1", "RegisterRule",
             GLib.Variant("(ssos)", (DESCRIPTION, OPTIONS, OBJECT, IFACE)), None,
             Gio.DBusCallFlags.NONE, -1, None, lambda b, r: print("RegisterRule:", b.call_finish(r) is not None, flush=True))


bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
bus.register_object(OBJECT, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call)
loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lambda *a: loop.quit())
Gio.bus_watch_name_on_connection(bus, "com.vorn.Onvif.Analytics1", Gio.BusNameWatcherFlags.NONE, on_service, None)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
loop.run()
