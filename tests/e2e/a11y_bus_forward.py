"""Answers org.a11y.Bus on the current D-Bus session with the address of another
session's accessibility bus, so that programs with D-Bus sessions (and keyrings) of
their own all join the driver's one accessibility bus.

    a11y_bus_forward.py <accessibility bus address>

Qt 6.4 enables its AT-SPI bridge only when it learns the address from the session's
org.a11y.Bus (an address given in AT_SPI_BUS_ADDRESS or on the display is taken
before the bridge listens, and the bridge stays off). Runs until the session ends.
"""

import sys

from gi.repository import Gio, GLib

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="read"/>
  </interface>
</node>""")


def main():
    address = sys.argv[1]
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.connect("closed", lambda *args: loop.quit())

    def call(connection, sender, path, interface, method, params, invocation):
        invocation.return_value(GLib.Variant("(s)", (address,)))

    def get_property(connection, sender, path, interface, name):
        return GLib.Variant("b", True)

    for interface in INTERFACES.interfaces:
        bus.register_object("/org/a11y/bus", interface, call, get_property, None)
    Gio.bus_own_name_on_connection(bus, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *args: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
