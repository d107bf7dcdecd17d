#!/usr/bin/env python3
"""A fake library service for the tests, in the process of the fake services of
security_peer.py and eds_peer.py (same port, recorded calls, scripted faults, reset): one
process serves the security, event-dispatch and library services.

  POST /LibraryService.svc     the library service (found by its operation names): library
                               items made for released component revisions, and per session
                               the items in that user's library

Operations: CreateItem ("SessionID", "RevisionID"), RemoveItem ("SessionId", "RevisionID"),
AddToMyLibrary and RemoveFromMyLibrary ("SessionId", "LibraryItemID"), GetItems
("SessionID"). The session element must be spelled exactly so: a request that spells it
otherwise is a fault ("Missing session"), as is an empty revision or an unknown item.

Control (JSON, same port; see security_peer.py for /calls, /reset and /script):

  GET  /library/items    {"items": [{"GUID", "RevisionGUID", "CreatedByGUID",
                          "CreatedAt"}], "libraries": {session: [item GUIDs]}}

Standard library only.
"""

import sys
import time
import uuid

import eds_peer
import security_peer
from security_peer import Fault, Service


class LibraryService(Service):
    name = "library"
    # The operation and how it spells the session element.
    OPERATIONS = {
        "CreateItem": "SessionID",
        "RemoveItem": "SessionId",
        "AddToMyLibrary": "SessionId",
        "RemoveFromMyLibrary": "SessionId",
        "GetItems": "SessionID",
    }

    def reset(self):
        self.items = []  # [{"GUID", "RevisionGUID", "CreatedByGUID", "CreatedAt"}]
        self.libraries = {}  # session -> [item GUID]

    def operation(self, name):
        if name not in self.OPERATIONS:
            return None
        method = getattr(self, "op_" + name)
        spelling = self.OPERATIONS[name]

        def checked(args):
            session = args.get(spelling)
            if not isinstance(session, str) or not session:
                raise Fault("Missing session")
            return method(session, args)

        return checked

    def item(self, guid):
        for i in self.items:
            if i["GUID"].upper() == guid.upper():
                return i
        raise Fault("Unknown library item")

    # --- the operations

    def op_CreateItem(self, session, args):
        revision = args.get("RevisionID", "")
        if not revision:
            raise Fault("Missing revision")
        item = {"CreatedAt": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()), "CreatedByGUID": session,
                "GUID": str(uuid.uuid4()).upper(), "RevisionGUID": revision}
        self.items.append(item)
        return [("CreateItemResult", item)]

    def op_RemoveItem(self, session, args):
        revision = args.get("RevisionID", "")
        gone = {i["GUID"] for i in self.items if i["RevisionGUID"].upper() == revision.upper()}
        self.items = [i for i in self.items if i["GUID"] not in gone]
        for guids in self.libraries.values():
            guids[:] = [g for g in guids if g not in gone]
        return []

    def op_AddToMyLibrary(self, session, args):
        guid = self.item(args.get("LibraryItemID", ""))["GUID"]
        mine = self.libraries.setdefault(session, [])
        if guid not in mine:
            mine.append(guid)
        return []

    def op_RemoveFromMyLibrary(self, session, args):
        guid = self.item(args.get("LibraryItemID", ""))["GUID"]
        mine = self.libraries.get(session, [])
        if guid in mine:
            mine.remove(guid)
        return []

    def op_GetItems(self, session, args):
        mine = [self.item(g) for g in self.libraries.get(session, [])]
        return [("GetItemsResult", Repeated("LibraryItem", mine))]

    # --- control

    def control(self, method, path, query, data):
        if path == "items" and method == "GET":
            return 200, {"items": self.items, "libraries": self.libraries}
        return None


class Repeated(list):
    """Entries written as repeated elements of one name inside the container element."""

    def __init__(self, entry_name, entries):
        super().__init__(entries)
        self.entry_name = entry_name


def to_xml(name, value):
    """security_peer's writer, with Repeated lists."""
    if isinstance(value, Repeated):
        return "<{0}>{1}</{0}>".format(name, "".join(_plain_to_xml(value.entry_name, v) for v in value))
    return _plain_to_xml(name, value)


_plain_to_xml = security_peer.to_xml


def install():
    """Adds the library service (and the event-dispatch service) to this process."""
    eds_peer.install()
    service = LibraryService()
    security_peer.SERVICES[service.name] = service
    security_peer.to_xml = to_xml


def main():
    install()
    return security_peer.main()


if __name__ == "__main__":
    sys.exit(main())
