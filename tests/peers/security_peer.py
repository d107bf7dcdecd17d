#!/usr/bin/env python3
"""Fake outside services for the tests of the service clients, over SOAP on loopback.

Listens on 127.0.0.1 at a port chosen at run time and prints "PORT <n>" as its first line.
Each service keeps its data in memory and lives under the first segment of the path:

  POST /security/?cls=soap    the security service (access lists per object)
  POST /identity/?cls=soap    the identity service (users, organisations, groups, spaces,
                              sessions; identity_peer.py, where its control paths are told)

The security service's session checks know the sessions of the identity service too.

The operation is the first element of the SOAP body; a request whose path names no service
is given to the service that has an operation of that name. Replies are SOAP 1.1 envelopes
whose body holds "<Operation>Response" in the namespace of the request's element.

Control (JSON, same port; never recorded):

  GET  /calls              the recorded SOAP requests, oldest first: method, path, headers,
                           body, client_port, service, operation, soap_action, session_id
                           and api_version (the texts of the header's SessionID and
                           APIVersion, null when absent), arg_types (xsi:type per argument),
                           header_ns and body_ns (namespaces of the SessionID and operation
                           elements) and args (the operation's children: text, a list for
                           an element of "item" children, otherwise an object)
  GET  /reset              forgets the calls, the scripts and every service's data
  POST /script             {"operation": name or "*", "kind": "fault" | "http500" | "stall" |
                            "drop", "fault": text, "error_code": text (the fault detail's
                            ErrorCode), "seconds": n (at most 60), "times": n (default 1,
                            -1 for always)}: what the next matching calls get instead of (or,
                           for a stall, before) their answer; "drop" closes the connection
                           without an answer, as a service that went down
  POST /security/acl       {"object", "type", "entries": [{"trustee_type", "trustee",
                           "rights"}]}: sets an object's access list
  GET  /security/acl?object=GUID   that list (type and entries)
  POST /security/session   {"session", "user", "groups": [...], "organization"}: who a
                           session is, for the session checks
  POST /security/pages     {"pages": [{"done", "locator", "records": [ACL objects]}],
                            "repeat_last": bool}: the next QueryAccessList replies, in order
                           (the last one again and again with repeat_last)

  POST /security/store     {"kind": "firebird", "database", "root", "lock"} or {"kind":
                           "mariadb", "host", "port", "user", "database", "password"}: the
                           store whose access-control cache the security service writes from
                           now on, every list it keeps written at once; {"kind": ""}: none
                           (memory alone, as without it). GET answers the store named.

Run by hand for the first hour, with the store the server made (the security service then
writes every list it keeps into the store's access-control cache, which Quarn reads at each
check, and answers a changing operation only once that is written):

  python3 tests/peers/security_peer.py --firebird-database <data>/Data/EmbFirebirdDb.fdb \
      --firebird-root <data>/firebird --firebird-lock <data>/firebird/lock
  MYSQL_PWD=... python3 tests/peers/security_peer.py --mariadb-host H --mariadb-port P \
      --mariadb-user U --mariadb-database D

Another service joins by subclassing Service, naming its operations, and adding an instance
to SERVICES.

Standard library only.
"""

import argparse
import copy
import json
import os
import re
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from urllib.parse import parse_qs, urlsplit
from xml.sax.saxutils import escape, quoteattr

from identity_peer import Fault, IdentityService, as_int, as_list, page_bounds, take_page
from peer_server import PeerHandler, loopback_server, serve

MAX_RECORDED = 1000
MAX_BODY = 16 << 20
MAX_STALL_SECONDS = 60
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"

# The trustee GUID of everybody.
PUBLIC_TRUSTEE = "044927FF-D489-11E1-A429-385E32E0CE67"
TRUSTEE_TYPES = ["ttPublic", "ttUser", "ttGroup", "ttOrganization", "ttOwner", "ttCollaborator"]


# ---------------------------------------------------------------------------------------
# XML in and out.


def local(tag):
    return tag.rsplit("}", 1)[-1]


def namespace(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def to_value(element):
    """An element as plain data: text, a list (all children "item"), or an object."""
    children = list(element)
    if not children:
        return element.text or ""
    if all(local(c.tag) == "item" for c in children):
        return [to_value(c) for c in children]
    return {local(c.tag): to_value(c) for c in children}


def to_xml(name, value):
    """A reply element: text, a boolean, a number, a list of items or an object."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "<{0}>{1}</{0}>".format(name, "true" if value else "false")
    if isinstance(value, (int, str)):
        return "<{0}>{1}</{0}>".format(name, escape(str(value)))
    if isinstance(value, list):
        return "<{0}>{1}</{0}>".format(name, "".join(to_xml("item", v) for v in value))
    return "<{0}>{1}</{0}>".format(name, "".join(to_xml(k, v) for k, v in value.items()))


def envelope(content):
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="{}"><SOAP-ENV:Body>{}</SOAP-ENV:Body></SOAP-ENV:Envelope>'.format(
            SOAP_ENV, content
        )
    ).encode("utf-8")


def fault_envelope(text, code=""):
    """A fault; with `code`, a FaultDetail holding it as ErrorCode."""
    detail = "<FaultDetail><ErrorCode>{}</ErrorCode></FaultDetail>".format(escape(code)) if code else ""
    return envelope(
        "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>{}</faultstring>{}"
        "</SOAP-ENV:Fault>".format(escape(text), detail)
    )


# ---------------------------------------------------------------------------------------
# Services.


class Service:
    """A fake service: its name (the path segment), operations and control paths."""

    name = ""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        pass

    def operation(self, name):
        """The method answering the operation `name`, or None."""
        return None

    def control(self, method, path, query, data):
        """A control request under /<name>/: (status, JSON-able answer), or None."""
        return None


class SecurityService(Service):
    name = "security"
    OPERATIONS = (
        "AssignAccessRights",
        "CheckAccessRights",
        "CheckAccessRightsList",
        "CheckSessionRights",
        "CheckSessionRightsList",
        "GetAccessList",
        "GrantAccessToGroup",
        "GrantAccessToOrganization",
        "GrantAccessToPublic",
        "GrantAccessToUser",
        "QueryAccessList",
        "RevokeAccess",
        "RevokeAccessFromGroup",
        "RevokeAccessFromOrganization",
        "RevokeAccessFromPublic",
        "RevokeAccessFromUser",
        "SetAccessRights",
        "SetAccessRightsList",
    )

    def reset(self):
        self.acls = {}  # object GUID -> {"type": text, "entries": [entry]}
        self.sessions = {}  # session -> {"user", "groups", "organization"}
        self.pages = []  # scripted QueryAccessList replies
        self.repeat_last = False

    def operation(self, name):
        return getattr(self, "op_" + name) if name in self.OPERATIONS else None

    # --- the data

    def entries(self, guid, object_type=""):
        acl = self.acls.setdefault(guid, {"type": object_type, "entries": []})
        if object_type:
            acl["type"] = object_type
        return acl["entries"]

    def grant(self, objects, object_type, trustee_type, trustee, rights):
        for guid in as_list(objects):
            entries = self.entries(guid, object_type)
            for e in entries:
                if e["trustee_type"] == trustee_type and e["trustee"].upper() == trustee.upper():
                    e["rights"] |= rights
                    break
            else:
                entries.append({"trustee_type": trustee_type, "trustee": trustee, "rights": rights})

    def revoke(self, objects, trustee_type, trustee, rights):
        for guid in as_list(objects):
            acl = self.acls.get(guid)
            if not acl:
                continue
            for e in acl["entries"]:
                if e["trustee_type"] == trustee_type and e["trustee"].upper() == trustee.upper():
                    e["rights"] &= ~rights
            acl["entries"] = [e for e in acl["entries"] if e["rights"]]

    def record(self, guid, entry):
        acl = self.acls.get(guid, {"type": ""})
        return {
            "ObjectGUID": guid,
            "ObjectType": acl["type"],
            "TrusteeType": entry["trustee_type"],
            "TrusteeGUID": entry["trustee"],
            "AccessRights": entry["rights"],
        }

    def granted(self, guid, who, rights):
        """Whether `who` (user, groups, organization) holds all of `rights` on the object."""
        trustees = {t.upper() for t in [who.get("user", "")] + who.get("groups", []) + [who.get("organization", "")] if t}
        held = 0
        for e in self.acls.get(guid, {"entries": []})["entries"]:
            if e["trustee_type"] == "ttPublic" or e["trustee"].upper() in trustees:
                held |= e["rights"]
        return rights != 0 and held & rights == rights

    def check_list(self, guids, who, rights):
        results = [{"ObjectGUID": g, "AccessGranted": self.granted(g, who, rights)} for g in as_list(guids)]
        return [("ChecksResult", results), ("ListCheckResult", all(r["AccessGranted"] for r in results))]

    def session(self, args):
        """Who the session is: as set through the control path, else as the identity service
        knows it."""
        sid = args.get("SessionGUID", "")
        return self.sessions.get(sid) or IDENTITY.session_trustees(sid)

    # --- the operations: args in, reply values out as (name, value) pairs

    def op_AssignAccessRights(self, args):
        parent = self.acls.get(args.get("ParentGUID", ""), {"entries": []})
        for obj in as_list(args.get("Objects")):
            if not isinstance(obj, dict):
                raise Fault("Invalid object")
            entries = self.entries(obj.get("ObjectGUID", ""), obj.get("ObjectType", ""))
            entries[:] = [dict(e) for e in parent["entries"]]
        return []

    def op_CheckAccessRights(self, args):
        who = {"user": args.get("TrusteeGUID", "")}
        return [("CheckResult", self.granted(args.get("ObjectGUID", ""), who, as_int(args.get("AccessRights"))))]

    def op_CheckAccessRightsList(self, args):
        results = []
        rights = as_int(args.get("AccessRights"))
        for g in as_list(args.get("ObjectGUIDs")):
            ok = any(self.granted(g, {"user": t}, rights) for t in as_list(args.get("TrusteeGUIDs")))
            results.append({"ObjectGUID": g, "AccessGranted": ok})
        return [("ChecksResult", results), ("ListCheckResult", all(r["AccessGranted"] for r in results))]

    def op_CheckSessionRights(self, args):
        ok = self.granted(args.get("ObjectGUID", ""), self.session(args), as_int(args.get("AccessRights")))
        return [("CheckResult", ok)]

    def op_CheckSessionRightsList(self, args):
        return self.check_list(args.get("ObjectGUIDs"), self.session(args), as_int(args.get("AccessRights")))

    def op_GetAccessList(self, args):
        guid = args.get("ObjectGUID", "")
        entries = self.acls.get(guid, {"entries": []})["entries"]
        return [("QueryResult", {"Records": [self.record(guid, e) for e in entries]})]

    def op_GrantAccessToGroup(self, args):
        self.grant(args.get("Objects"), args.get("ObjectType", ""), "ttGroup", args.get("GroupGUID", ""),
                   as_int(args.get("AccessRights")))
        return []

    def op_GrantAccessToOrganization(self, args):
        self.grant(args.get("Objects"), args.get("ObjectType", ""), "ttOrganization",
                   args.get("OrganisationGUID", ""), as_int(args.get("AccessRights")))
        return []

    def op_GrantAccessToPublic(self, args):
        self.grant(args.get("Objects"), args.get("ObjectType", ""), "ttPublic", PUBLIC_TRUSTEE,
                   as_int(args.get("AccessRights")))
        return []

    def op_GrantAccessToUser(self, args):
        self.grant(args.get("Objects"), args.get("ObjectType", ""), "ttUser", args.get("UserGUID", ""),
                   as_int(args.get("AccessRights")))
        return []

    def op_QueryAccessList(self, args):
        if self.pages:
            page = take_page(self.pages, self.repeat_last)
            result = {"Done": bool(page.get("done")), "RecordLocator": page.get("locator", ""),
                      "Records": page.get("records", [])}
            return [("QueryResult", result), ("edSS_ACLChangeEvent", {"ChangedObjects": []})]
        flt = args.get("Filter") if isinstance(args.get("Filter"), dict) else {}
        guids = as_list(flt.get("ObjectGUIDs")) or list(self.acls)
        types = {t for t in as_list(flt.get("ObjectTypes")) if t}
        records = []
        for g in guids:
            acl = self.acls.get(g)
            if acl and (not types or acl["type"] in types):
                records.extend(self.record(g, e) for e in acl["entries"])
        start, end, done = page_bounds(args, len(records))
        result = {"Done": done, "RecordLocator": "" if done else str(end), "Records": records[start:end]}
        return [("QueryResult", result), ("edSS_ACLChangeEvent", {"ChangedObjects": []})]

    def op_RevokeAccess(self, args):
        for guid in as_list(args.get("Objects")):
            self.acls.pop(guid, None)
        return []

    def op_RevokeAccessFromGroup(self, args):
        self.revoke(args.get("Objects"), "ttGroup", args.get("GroupGUID", ""), as_int(args.get("AccessRights")))
        return []

    def op_RevokeAccessFromOrganization(self, args):
        self.revoke(args.get("Objects"), "ttOrganization", args.get("OrganisationGUID", ""),
                    as_int(args.get("AccessRights")))
        return []

    def op_RevokeAccessFromPublic(self, args):
        self.revoke(args.get("Objects"), "ttPublic", PUBLIC_TRUSTEE, as_int(args.get("AccessRights")))
        return []

    def op_RevokeAccessFromUser(self, args):
        self.revoke(args.get("Objects"), "ttUser", args.get("UserGUID", ""), as_int(args.get("AccessRights")))
        return []

    @staticmethod
    def entry_of(right):
        if not isinstance(right, dict) or right.get("TrusteeType") not in TRUSTEE_TYPES:
            raise Fault("Invalid access right")
        return {"trustee_type": right["TrusteeType"], "trustee": right.get("TrusteeGUID", ""),
                "rights": as_int(right.get("AccessRights"))}

    def op_SetAccessRights(self, args):
        entries = [self.entry_of(r) for r in as_list(args.get("Rights"))]
        for obj in as_list(args.get("Objects")):
            if not isinstance(obj, dict):
                raise Fault("Invalid object")
            self.entries(obj.get("ObjectGUID", ""), obj.get("ObjectType", ""))[:] = [dict(e) for e in entries]
        return []

    def op_SetAccessRightsList(self, args):
        lists = {}
        for pair in as_list(args.get("ObjectRights")):
            obj = pair.get("ACLObject") if isinstance(pair, dict) else None
            if not isinstance(obj, dict):
                raise Fault("Invalid object right")
            key = (obj.get("ObjectGUID", ""), obj.get("ObjectType", ""))
            lists.setdefault(key, []).append(self.entry_of(pair.get("ACLRight")))
        for (guid, object_type), entries in lists.items():
            self.entries(guid, object_type)[:] = entries
        return []

    # --- control

    def control(self, method, path, query, data):
        if path == "acl" and method == "GET":
            acl = self.acls.get((query.get("object") or [""])[0], {"type": "", "entries": []})
            return 200, acl
        if path == "acl" and method == "POST":
            entries = [
                {"trustee_type": e.get("trustee_type", "ttPublic"), "trustee": e.get("trustee", ""),
                 "rights": int(e.get("rights", 0))}
                for e in data.get("entries", [])
            ]
            self.acls[data["object"]] = {"type": data.get("type", ""), "entries": entries}
            return 200, {}
        if path == "session" and method == "POST":
            self.sessions[data["session"]] = {
                "user": data.get("user", ""),
                "groups": list(data.get("groups", [])),
                "organization": data.get("organization", ""),
            }
            return 200, {}
        if path == "pages" and method == "POST":
            self.pages = list(data.get("pages", []))
            self.repeat_last = bool(data.get("repeat_last"))
            return 200, {}
        return None


# ---------------------------------------------------------------------------------------
# The store's access-control cache: with a store named, the security service writes every
# list it keeps into the table Quarn reads at each access check (ACLDATA in Firebird,
# ZEN_ACLCache in MariaDB), as the site's security service does, and removes revoked entries.


GUID_TEXT = re.compile(r"\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\Z")
RIGHTS_RANGE = (-(1 << 31), (1 << 31) - 1)
STORE_TIMEOUT_SECONDS = 60
# The operations that change access lists.
CHANGING_OPERATIONS = (
    "AssignAccessRights",
    "GrantAccessToGroup",
    "GrantAccessToOrganization",
    "GrantAccessToPublic",
    "GrantAccessToUser",
    "RevokeAccess",
    "RevokeAccessFromGroup",
    "RevokeAccessFromOrganization",
    "RevokeAccessFromPublic",
    "RevokeAccessFromUser",
    "SetAccessRights",
    "SetAccessRightsList",
)


class StoreError(Exception):
    pass


def checked_guid(text, what):
    """A GUID as the store keeps it (upper case); StoreError for any other text."""
    if not isinstance(text, str) or not GUID_TEXT.match(text):
        raise StoreError("Invalid {} GUID".format(what))
    return text.upper()


def cache_rows(lists):
    """The SQL that replaces the stored entries of each object of `lists` ({GUID: entries})
    with its entries: only checked GUIDs, trustee kinds and integer rights reach it."""
    statements = []
    for guid, entries in sorted(lists.items()):
        obj = checked_guid(guid, "object")
        statements.append("DELETE FROM {table} WHERE ObjectGUID = '" + obj + "';")
        for e in entries:
            if e["trustee_type"] not in TRUSTEE_TYPES:
                raise StoreError("Invalid trustee type")
            rights = e["rights"]
            if not isinstance(rights, int) or not RIGHTS_RANGE[0] <= rights <= RIGHTS_RANGE[1]:
                raise StoreError("Invalid access rights")
            statements.append(
                "INSERT INTO {table} (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + obj + "', '" +
                checked_guid(e["trustee"], "trustee") + "', " + str(TRUSTEE_TYPES.index(e["trustee_type"])) + ", " +
                str(rights) + ");")
    return statements


class FirebirdCache:
    """An embedded Firebird store, written with the system's Firebird tool under the root and
    lock folder the launcher printed (FIREBIRD, FIREBIRD_LOCK), as the account that owns the
    database (the web server's child) when the peer runs as root."""

    kind = "firebird"
    TOOL = "/usr/bin/isql-fb"

    def __init__(self, database, root, lock):
        if not database or not os.path.isfile(database):
            raise StoreError("No database file at " + str(database))
        if not root or not lock:
            raise StoreError("The Firebird root and lock folder are needed (FIREBIRD, FIREBIRD_LOCK)")
        self.database, self.root, self.lock = database, root, lock

    def describe(self):
        return {"kind": self.kind, "database": self.database, "root": self.root, "lock": self.lock}

    def write(self, lists):
        if not lists:
            return
        script = "SET BAIL ON;\n" + "\n".join(s.format(table="ACLDATA") for s in cache_rows(lists)) + "\nCOMMIT;\n"
        env = {"PATH": "/usr/bin:/bin", "FIREBIRD": self.root, "FIREBIRD_LOCK": self.lock}
        owner = os.stat(self.database)
        as_owner = None
        if os.geteuid() == 0 and owner.st_uid != 0:
            def as_owner():
                os.setgroups([])
                os.setgid(owner.st_gid)
                os.setuid(owner.st_uid)
        run_tool([self.TOOL, "-q", "-b", "-user", "SYSDBA", self.database], script, env, as_owner)


class MariaDBCache:
    """A MariaDB store, written with the mariadb client; the password, if any, from the
    environment (MYSQL_PWD), never on a command line."""

    kind = "mariadb"

    def __init__(self, host, port, user, database, password=None):
        if not database or not user:
            raise StoreError("A MariaDB store needs a user and a database")
        self.host, self.port, self.user, self.database = host or "127.0.0.1", int(port or 3306), user, database
        self.password = password if password is not None else os.environ.get("MYSQL_PWD")

    def describe(self):
        return {"kind": self.kind, "host": self.host, "port": self.port, "user": self.user, "database": self.database}

    def write(self, lists):
        if not lists:
            return
        script = "START TRANSACTION;\n" + "\n".join(s.format(table="ZEN_ACLCache") for s in cache_rows(lists))
        script += "\nCOMMIT;\n"
        env = {"PATH": "/usr/bin:/bin"}
        if self.password:
            env["MYSQL_PWD"] = self.password
        run_tool(["mariadb", "--no-defaults", "--batch", "--protocol=TCP", "--host=" + self.host,
                  "--port=" + str(self.port), "--user=" + self.user, "--database=" + self.database], script, env, None)


def run_tool(argv, script, env, preexec):
    """Runs a database tool on `script` (its standard input); StoreError when it fails."""
    try:
        done = subprocess.run(argv, input=script.encode("utf-8"), env=env, preexec_fn=preexec,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=STORE_TIMEOUT_SECONDS)
    except (OSError, subprocess.SubprocessError) as e:
        raise StoreError("The access-control cache could not be written: " + str(e))
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or "Statement failed" in output:
        raise StoreError("The access-control cache could not be written: " + output.strip()[:500])


def store_of(settings):
    """A store from its settings (the control path's JSON or the command line); None for
    none named."""
    kind = settings.get("kind") or ""
    if kind == "firebird":
        return FirebirdCache(settings.get("database"), settings.get("root") or os.environ.get("FIREBIRD"),
                             settings.get("lock") or os.environ.get("FIREBIRD_LOCK"))
    if kind == "mariadb":
        return MariaDBCache(settings.get("host"), settings.get("port"), settings.get("user"),
                            settings.get("database"), settings.get("password"))
    if kind:
        raise StoreError("Unknown store kind")
    return None


class StoredSecurityService(SecurityService):
    """The security service that also keeps its lists in a store's access-control cache,
    once one is named (on the command line, or by POST /security/store). Without one it is
    the security service in memory alone."""

    configured_store = None  # named on the command line: kept over /reset

    def reset(self):
        super().reset()
        self.store = self.configured_store

    def operation(self, name):
        method = super().operation(name)
        if method is None or name not in CHANGING_OPERATIONS:
            return method

        def stored(args):
            # Without a store there is nothing to write or to undo: the copy of every list,
            # which grows with them, is made only for a store.
            if self.store is None:
                return method(args)
            before = copy.deepcopy(self.acls)
            values = method(args)
            try:
                self.store_changes(before)
            except StoreError as e:
                self.acls = before
                raise Fault(str(e))
            return values

        return stored

    def store_changes(self, before):
        """Writes the lists that differ from `before` (all of them with `before` None)."""
        if self.store is None:
            return
        empty = {"entries": []}
        names = set(self.acls) | set(before or {})
        changed = {g: self.acls.get(g, empty)["entries"] for g in names
                   if before is None or before.get(g, empty)["entries"] != self.acls.get(g, empty)["entries"]}
        self.store.write(changed)

    def control(self, method, path, query, data):
        if path == "store" and method == "GET":
            return 200, self.store.describe() if self.store else {"kind": ""}
        if path == "store" and method == "POST":
            try:
                store = store_of(data)
                previous, self.store = self.store, store
                try:
                    self.store_changes(None)
                except StoreError:
                    self.store = previous
                    raise
            except (StoreError, ValueError) as e:
                return 400, {"error": str(e)}
            return 200, self.store.describe() if self.store else {"kind": ""}
        if path == "acl" and method == "POST" and self.store is not None:
            before = copy.deepcopy(self.acls)
            answer = super().control(method, path, query, data)
            try:
                self.store_changes(before)
            except StoreError as e:
                self.acls = before
                return 400, {"error": str(e)}
            return answer
        return super().control(method, path, query, data)


IDENTITY = IdentityService()
SECURITY = StoredSecurityService()
SERVICES = {s.name: s for s in (SECURITY, IDENTITY)}

recorded = []
scripts = []
state_lock = threading.Lock()


def take_script(operation):
    """The first script for the operation (or for every one), used up by one."""
    with state_lock:
        for s in scripts:
            if s.get("operation", "*") in ("*", operation):
                times = int(s.get("times", 1))
                if times > 0:
                    s["times"] = times - 1
                    if times == 1:
                        scripts.remove(s)
                return s
    return None


def find_service(segment, operation):
    if segment in SERVICES:
        return SERVICES[segment]
    for s in SERVICES.values():
        if s.operation(operation):
            return s
    return None


class Handler(PeerHandler):
    server_version = "ServicesPeer/1"

    def reply(self, code, body=b"", content_type="text/xml; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reply_json(self, code, data):
        self.reply(code, json.dumps(data).encode("utf-8"), "application/json")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        try:
            body = self.read_body()
        except ValueError:
            self.close_connection = True
            return self.reply(413, b"too large", "text/plain")
        parts = urlsplit(self.path)
        segments = [s for s in parts.path.split("/") if s]
        query = parse_qs(parts.query)

        if segments == ["calls"]:
            with state_lock:
                return self.reply_json(200, recorded)
        if segments == ["reset"]:
            with state_lock:
                recorded.clear()
                scripts.clear()
            for s in SERVICES.values():
                with s.lock:
                    s.reset()
            return self.reply(200, b"", "text/plain")
        if segments == ["script"]:
            with state_lock:
                scripts.append(json.loads(body or b"{}"))
            return self.reply_json(200, {})
        if len(segments) == 2 and segments[0] in SERVICES and "cls" not in query:
            service = SERVICES[segments[0]]
            try:
                data = json.loads(body) if body else {}
                with service.lock:
                    answer = service.control(self.command, segments[1], query, data)
            except (ValueError, KeyError, TypeError) as e:
                return self.reply_json(400, {"error": str(e)})
            if answer is None:
                return self.reply(404, b"unknown control path", "text/plain")
            return self.reply_json(*answer)
        return self.handle_soap(segments[0] if segments else "", body)

    def handle_soap(self, segment, body):
        call = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
            "client_port": self.client_address[1],
            "service": "",
            "operation": "",
            "soap_action": self.headers.get("SOAPAction", ""),
            "session_id": None,
            "api_version": None,
            "header_ns": "",
            "body_ns": "",
            "args": {},
            "arg_types": {},
        }
        request = None
        try:
            root = ET.fromstring(body)
            header = next((c for c in root if local(c.tag) == "Header"), None)
            soap_body = next((c for c in root if local(c.tag) == "Body"), None)
            request = next(iter(soap_body)) if soap_body is not None and len(soap_body) else None
            session = None
            if header is not None:
                session = next((c for c in header if local(c.tag) == "SessionID"), None)
            if session is not None:
                call["session_id"] = session.text or ""
                call["header_ns"] = namespace(session.tag)
            version = next((c for c in header if local(c.tag) == "APIVersion"), None) if header is not None else None
            if version is not None:
                call["api_version"] = version.text or ""
            if request is not None:
                call["operation"] = local(request.tag)
                call["body_ns"] = namespace(request.tag)
                call["args"] = to_value(request) if len(request) else {}
                call["arg_types"] = {local(c.tag): c.get(XSI_TYPE) for c in request if c.get(XSI_TYPE) is not None}
        except ET.ParseError:
            pass
        service = find_service(segment, call["operation"])
        call["service"] = service.name if service else ""
        with state_lock:
            if len(recorded) >= MAX_RECORDED:
                del recorded[0]
            recorded.append(call)

        script = take_script(call["operation"])
        if script and script.get("kind") == "stall":
            time.sleep(max(0, min(float(script.get("seconds", 1)), MAX_STALL_SECONDS)))
        elif script and script.get("kind") == "http500":
            return self.reply(500, b"<html><body>Internal error</body></html>", "text/html")
        elif script and script.get("kind") == "fault":
            return self.reply(500, fault_envelope(script.get("fault", "Scripted fault"), script.get("error_code", "")))
        elif script and script.get("kind") == "drop":
            self.close_connection = True
            return None

        if request is None:
            return self.reply(500, fault_envelope("Malformed request"))
        method = service.operation(call["operation"]) if service else None
        if method is None:
            return self.reply(500, fault_envelope("Unknown operation " + call["operation"]))
        args = call["args"] if isinstance(call["args"], dict) else {}
        try:
            with service.lock:
                service.session_id = call["session_id"]
                values = method(args)
        except Fault as f:
            return self.reply(500, fault_envelope(str(f), f.code))
        content = "<{0}Response xmlns={1}>{2}</{0}Response>".format(
            call["operation"], quoteattr(call["body_ns"]), "".join(to_xml(n, v) for n, v in values)
        )
        return self.reply(200, envelope(content))


def main(argv=None):
    parser = argparse.ArgumentParser(description="The identity and security services on a loopback port.")
    parser.add_argument("--firebird-database", help="the embedded Firebird store whose ACLDATA the security "
                        "service writes (Data/EmbFirebirdDb.fdb in the server's data folder)")
    parser.add_argument("--firebird-root", help="FIREBIRD as the launcher printed it (default: the environment's)")
    parser.add_argument("--firebird-lock", help="FIREBIRD_LOCK as the launcher printed it (default: the "
                        "environment's)")
    parser.add_argument("--mariadb-database", help="the MariaDB store whose ZEN_ACLCache the security service "
                        "writes (its password, if any, in MYSQL_PWD)")
    parser.add_argument("--mariadb-host", default="127.0.0.1")
    parser.add_argument("--mariadb-port", type=int, default=3306)
    parser.add_argument("--mariadb-user")
    options = parser.parse_args(argv)
    settings = {}
    if options.firebird_database:
        settings = {"kind": "firebird", "database": options.firebird_database, "root": options.firebird_root,
                    "lock": options.firebird_lock}
    elif options.mariadb_database:
        settings = {"kind": "mariadb", "host": options.mariadb_host, "port": options.mariadb_port,
                    "user": options.mariadb_user, "database": options.mariadb_database}
    try:
        StoredSecurityService.configured_store = store_of(settings)
    except StoreError as e:
        parser.error(str(e))
    SECURITY.reset()
    return serve(loopback_server(Handler))


if __name__ == "__main__":
    sys.exit(main())
