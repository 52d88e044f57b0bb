#!/bin/sh
# The analytics service by hand, with gdbus (Debian: libglib2.0-bin), on the system bus
# that DBUS_SYSTEM_BUS_ADDRESS names (the simulated camera's, after
# eval "$(wsa-sim-camera up)"), or the machine's own.
# SPDX-License-Identifier: GPL-2.0-or-later
set -eu

# Who owns the service's name, and what its object serves.
gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner com.vorn.Onvif.Analytics1
gdbus introspect --system --dest com.vorn.Onvif.Analytics1 --object-path /com/vorn/Onvif/Analytics1

# Register a rule type by hand: the answer tells whether the service reads the two texts
# as you meant (an empty tuple, or the error and the reason). A registration lasts as
# long as the connection that made it, so the service drops this one as soon as gdbus
# exits: a provider registers from the connection that serves its rules.
gdbus call --system --dest com.vorn.Onvif.Analytics1 --object-path /com/vorn/Onvif/Analytics1 \
    --method com.vorn.Onvif.Analytics1.RegisterRule \
    '<tt:RuleDescription Name="ex:ByHand" xmlns:tt="http://www.onvif.org/ver10/schema"><tt:Parameters><tt:SimpleItemDescription Name="Direction" Type="tt:Direction"/></tt:Parameters></tt:RuleDescription>' \
    '<tt:RuleOptions Name="Direction" RuleType="ex:ByHand" xmlns:tt="http://www.onvif.org/ver10/schema"/>' \
    /com/vorn/Analytics/ByHand com.vorn.Analytics.ByHand.Rules

# What a provider answers the service: the C example's rules of video source 0, asked as
# the service asks (channel, resolution, rotation). Its policy lets root call it.
gdbus call --system --dest com.vorn.Analytics.Example1 --object-path /com/vorn/Analytics/Example1 \
    --method com.vorn.Analytics.Example1.Rules.GetRules 0 0 0 0

# The same with busctl (Debian: systemd), which talks to the bus that
# DBUS_SYSTEM_BUS_ADDRESS names as well:
#   busctl --system call com.vorn.Analytics.Example1 /com/vorn/Analytics/Example1 \
#       com.vorn.Analytics.Example1.Rules GetRules iiii 0 0 0 0
#   busctl --system introspect com.vorn.Onvif.Analytics1 /com/vorn/Onvif/Analytics1
# The rule types and rules the library holds are not on the bus; the host daemon reads
# them from the library. On the simulated camera the console shows them:
#   wsa-sim-camera console types rules
