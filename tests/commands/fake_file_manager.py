#!/usr/bin/python3
"""A stand-in org.freedesktop.FileManager1 on the session bus: appends every
ShowItems call to the log file named on the command line, one line each
("ShowItems <uri> <uri>... startup=<id>"), and writes "<log>.ready" once it owns the name."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.log = log

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write("ShowItems " + " ".join(str(u) for u in uris) + " startup=" + str(startup_id) + "\n")


def main():
    log = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    FileManager(bus, log)
    open(log + ".ready", "w").close()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
