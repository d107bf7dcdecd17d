"""The fake identity service: users with passwords, organisation accounts, groups, spaces
with their tools, and sessions, in memory. It is served by the process of security_peer.py under the path
/identity/, beside the security service, which asks it who a session is.

Session operations fault with an ErrorCode in the fault detail:

  401  a wrong password          404  an unknown user name
  402  a deactivated user, or an unknown, revoked or expired session

Login compares the MD5 digest of the stored password when SecureLogin is "true" and the
password itself when it is "false".

Control paths (JSON, under /identity/; each answers {} unless said otherwise):

  POST /identity/user       a user: "UserId" (made up when absent), "UserName", "Password",
                            "AccountId", "Email", "FirstName", "LastName", "FullName",
                            "Domain", "Organisation", "PrimaryAdministrator",
                            "Parameters" {name: value}, "Active" (default true);
                            answers {"UserId"}
  GET  /identity/user?id=   that user as stored (password left out), or 404
  POST /identity/users      {"users": [users as for /identity/user]}: many at once;
                            answers {"UserIds": [...]}
  POST /identity/account    an organisation: "AccountId", "AccountName", "Site",
                            "Parameters" {name: value}
  POST /identity/group      a group: "GroupId" (made up when absent), "Name", "AccountID",
                            "IsActive" (default true), "Members" [user ids]; answers {"GroupId"}
  POST /identity/space      a space: "SpaceID", "Name", "IsPublic", "Domain", "AccountID",
                            "GroupID", "ParentSpaceID", "DefaultLanguage", "Parameters" (text),
                            "Tools" [records as on the wire]
  POST /identity/session    {"user", "session" (made up when absent)}: opens a session;
                            answers {"session"}
  POST /identity/revoke     {"session"} or {"user"}: ends that session or all of the user's
  POST /identity/deactivate {"user"}: the user can no longer sign in; its sessions end
  POST /identity/impostor   {"session", "answer"}: GetSessionInfo for that session answers
                            with the session ID "answer" instead
  POST /identity/pages      {"operation", "pages": [{"Done", "RecordLocator", "Records"
                            or "Groups"}], "repeat_last"}: the next replies of that paged
                            query, in order (the last one again and again with repeat_last);
                            with "forever": true instead, every reply is the first page with
                            Done false and the locator one past the one asked for
  GET  /identity/sessions   {"sessions": [ids]}

Standard library only.
"""

import datetime
import hashlib
import uuid


class Fault(Exception):
    """A SOAP fault for the caller: its text and the ErrorCode of its detail."""

    def __init__(self, text, code=""):
        super().__init__(text)
        self.code = code


def md5_hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def now_text():
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "{:03d}Z".format(t.microsecond // 1000)


def new_id():
    return str(uuid.uuid4()).upper()


def as_list(value):
    """A list argument: "" (an empty element) and absence are empty lists."""
    if isinstance(value, list):
        return value
    return [] if value in (None, "") else [value]


def as_int(value, default=0):
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def take_page(pages, repeat_last):
    """The next scripted page: the first of `pages`, used up unless it is the last one and
    `repeat_last` is set."""
    page = pages[0]
    if len(pages) > 1 or not repeat_last:
        pages.pop(0)
    return page


def page_bounds(args, count):
    """(start, end, done): the records of `count` that a query's RecordLocator (the offset,
    empty for the first page) and BatchSize (0 for all) ask for."""
    locator = args.get("RecordLocator", "")
    start = as_int(locator, -1) if locator else 0
    if start < 0:
        raise Fault("Invalid record locator")
    batch = as_int(args.get("BatchSize"))
    end = count if batch <= 0 else min(count, start + batch)
    return start, end, end >= count


def as_bool(value):
    return str(value).lower() in ("true", "1")


def ids_of(text):
    """A list of IDs sent as one text: separated by commas, semicolons or blanks."""
    return [p for p in str(text or "").replace(";", ",").replace(" ", ",").split(",") if p]


def parameters_of(value):
    """An IDS_Parameters argument as {name: value}."""
    records = value.get("Records") if isinstance(value, dict) else None
    return {r.get("Name", ""): r.get("Value", "") for r in as_list(records) if isinstance(r, dict)}


def parameters_record(params):
    return {"Records": [{"Name": k, "Value": v} for k, v in params.items()]}


USER_FIELDS = ("UserId", "AccountId", "UserName", "Domain", "FirstName", "LastName", "FullName", "Email",
               "Organisation")
SPACE_FIELDS = ("SpaceID", "Name", "Domain", "AccountID", "GroupID", "ParentSpaceID", "DefaultLanguage",
                "Parameters")


class IdentityService:
    name = "identity"
    # GetSpaceByDomain too: a page asks for its space before anyone signed in.
    PUBLIC = ("CreateNewUser", "GetSpace", "GetSpaceByDomain", "GetTool", "GetTools", "Login",
              "QueryApplicationInstanceOwnerAccountID", "ResetPassword", "TestConnection")
    OPERATIONS = (
        "ActivateUser", "AddIDSEvent", "AddSpace", "AddTool", "AddUser", "AddUsersToGroup", "AddUserToGroups",
        "CreateGroup", "CreateNewUser", "DeactivateUser", "DeleteGroup", "DeleteUser", "GainReputationPoints",
        "GainReputationPointsForUser", "GetAccountInfo", "GetSessionInfo", "GetSpace", "GetSpaceByDomain",
        "GetTool", "GetTools", "GetUserIDBySession", "GetUserInfo", "GetUserSpaces", "Login", "Logout",
        "LogoutUser", "QueryAccountDetails", "QueryApplicationInstanceOwnerAccountID",
        "QueryApplicationInstances", "QueryFullUserDetails", "QueryGroupDetails", "QueryGroupMembershipDetails",
        "QueryUsersDetails", "RegisterApplicationInstance", "RemoveSpace", "RemoveTool", "RemoveUserFromGroups",
        "RemoveUsersFromGroup", "ResetPassword", "SpendReputationPoints", "SpendReputationPointsForUser",
        "TestConnection", "UnregisterApplicationInstance", "UpdateAccount", "UpdateGroup", "UpdatePassword",
        "UpdateSpace", "UpdateTool", "UpdateUser",
    )

    def __init__(self):
        import threading

        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.users = {}  # id -> user (a dict with the USER_FIELDS and more)
        self.accounts = {}  # id -> {"AccountId", "AccountName", "Site", "Parameters"}
        self.groups = {}  # id -> {"GroupId", "Name", "AccountID", "IsActive", "Members"}
        self.spaces = {}  # id -> space record as on the wire, "Tools" a list of tool records
        self.sessions = {}  # id -> {"user", "last_use"}
        self.impostors = {}  # session -> the session ID answered instead
        self.pages = {}  # operation -> {"pages": [...], "repeat_last": bool}
        self.points = {}  # account or user id -> points
        self.apps = {}  # instance id -> record
        self.events = []
        self.session_id = None  # the SessionID header of the call being answered

    # --- the data

    def user_by_name(self, name):
        for u in self.users.values():
            if u["UserName"].lower() == str(name).lower() or (u["Email"] and u["Email"].lower() == str(name).lower()):
                return u
        return None

    def user_groups(self, user_id):
        return [g for g in self.groups.values() if user_id.upper() in (m.upper() for m in g["Members"])]

    def group_record(self, g):
        return {"Records": [{"Name": "Name", "Value": g["Name"]}, {"Name": "GroupId", "Value": g["GroupId"]},
                            {"Name": "AccountID", "Value": g["AccountID"]},
                            {"Name": "IsActive", "Value": "True" if g["IsActive"] else "False"}]}

    def user_record(self, u):
        record = {k: u.get(k, "") for k in USER_FIELDS}
        record["PrimaryAdministrator"] = bool(u.get("PrimaryAdministrator"))
        record["LastLoginDate"] = u.get("LastLoginDate") or None
        record["LastModifiedDate"] = u.get("LastModifiedDate") or None
        record["Parameters"] = parameters_record(u.get("Parameters", {}))
        record["Groups"] = {"Records": [self.group_record(g) for g in self.user_groups(u["UserId"])]}
        return record

    def account_record(self, a):
        return {
            "AccountId": a["AccountId"], "AccountName": a.get("AccountName", ""), "Site": a.get("Site", ""),
            "Parameters": parameters_record(a.get("Parameters", {})),
            "Groups": {"Records": [self.group_record(g) for g in self.groups.values()
                                   if g["AccountID"].upper() == a["AccountId"].upper()]},
            "Users": {"Records": [self.user_record(u) for u in self.users.values()
                                  if u["AccountId"].upper() == a["AccountId"].upper()]},
        }

    def store_user(self, data, user_id=None):
        uid = user_id or data.get("UserId") or new_id()
        u = self.users.get(uid, {"UserId": uid, "Password": "", "Active": True, "Parameters": {}})
        for k in USER_FIELDS[1:]:
            if k in data:
                u[k] = data[k] or ""
            u.setdefault(k, "")
        if "PrimaryAdministrator" in data:
            u["PrimaryAdministrator"] = as_bool(data["PrimaryAdministrator"])
        if "Password" in data:
            u["Password"] = data["Password"] or ""
        if "Active" in data:
            u["Active"] = bool(data["Active"])
        if isinstance(data.get("Parameters"), dict):
            p = data["Parameters"]
            u["Parameters"] = parameters_of(p) if "Records" in p else dict(p)
        u["LastModifiedDate"] = now_text()
        self.users[uid] = u
        return u

    def end_sessions(self, user_id):
        for sid in [s for s, v in self.sessions.items() if v["user"].upper() == user_id.upper()]:
            del self.sessions[sid]

    def open_session(self, user_id, sid=None):
        sid = sid or new_id()
        self.sessions[sid] = {"user": user_id, "last_use": now_text()}
        return sid

    def login_result(self, sid, answered_sid=None):
        s = self.sessions[sid]
        return {"SessionId": answered_sid or sid, "User": self.user_record(self.users[s["user"]]),
                "LastUseDate": s["last_use"], "PasswordExpired": False,
                "AllowedFeatures": ["Quarn", "Vault"]}

    def caller(self):
        """The user of the call's session; a 402 fault when there is none."""
        s = self.sessions.get(self.session_id or "")
        if s is None or s["user"] not in self.users:
            raise Fault("Session expired or invalid", "402")
        s["last_use"] = now_text()
        return self.users[s["user"]]

    def paged(self, operation, args, records, key="Records"):
        """One page of a query: scripted pages first, else `records` from the locator on."""
        script = self.pages.get(operation)
        if script and script["forever"] and script["pages"]:
            page = dict(script["pages"][0], Done=False)
            page["RecordLocator"] = str(as_int(args.get("RecordLocator"), 0) + 1)
            return [("QueryResult", page)]
        if script and script["pages"]:
            return [("QueryResult", take_page(script["pages"], script["repeat_last"]))]
        start, end, done = page_bounds(args, len(records))
        result = {"Done": done, "RecordLocator": str(end)}
        result[key] = {"Records": records[start:end]} if key == "Groups" else records[start:end]
        return [("QueryResult", result)]

    # --- dispatch

    def operation(self, name):
        if name not in self.OPERATIONS:
            return None
        method = getattr(self, "op_" + name)

        def run(args):
            # self.session_id: set by the handler from the call's SOAP header.
            if name not in self.PUBLIC:
                self.caller()
            return method(args)

        return run

    # --- sessions

    def op_TestConnection(self, args):
        return [("ServerTime", now_text())]

    def op_Login(self, args):
        u = self.user_by_name(args.get("Username", ""))
        if u is None:
            raise Fault("Unknown user name", "404")
        given = args.get("Password", "")
        expected = md5_hex(u["Password"]) if as_bool(args.get("SecureLogin")) else u["Password"]
        if given != expected:
            raise Fault("Invalid user name or password", "401")
        if not u["Active"]:
            raise Fault("The user account is deactivated", "402")
        u["LastLoginDate"] = now_text()
        return [("LoginResult", self.login_result(self.open_session(u["UserId"])))]

    def op_Logout(self, args):
        self.sessions.pop(self.session_id, None)
        return []

    def op_GetSessionInfo(self, args):
        return [("LoginResult", self.login_result(self.session_id, self.impostors.get(self.session_id)))]

    def op_GetUserIDBySession(self, args):
        return [("UserGUID", self.caller()["UserId"])]

    def op_AddIDSEvent(self, args):
        self.events.append(args.get("EventKind", ""))
        return []

    # --- users

    def target_user(self, user_id):
        u = self.users.get(user_id or "")
        if u is None:
            raise Fault("User not found: " + str(user_id), "404")
        return u

    def op_GetUserInfo(self, args):
        return [("UserDetails", self.user_record(self.caller()))]

    def op_QueryFullUserDetails(self, args):
        return [("UserDetails", self.user_record(self.target_user(args.get("UserID"))))]

    def op_GetAccountInfo(self, args):
        a = self.accounts.get(self.caller()["AccountId"])
        if a is None:
            raise Fault("Account not found", "404")
        return [("AccountDetails", self.account_record(a))]

    def op_CreateNewUser(self, args):
        data = args.get("NewUser") if isinstance(args.get("NewUser"), dict) else {}
        if not data.get("UserName") and not data.get("Email"):
            raise Fault("A user name is required")
        if self.user_by_name(data.get("UserName") or data.get("Email")):
            raise Fault("The user name is taken")
        data = dict(data)
        data.pop("UserId", None)
        return [("NewGUID", self.store_user(data)["UserId"])]

    def op_AddUser(self, args):
        data = args.get("User") if isinstance(args.get("User"), dict) else {}
        if self.user_by_name(data.get("UserName", "")):
            raise Fault("The user name is taken")
        data = dict(data)
        data.pop("UserId", None)
        data.setdefault("AccountId", self.caller()["AccountId"])
        return [("AddUserGUID", self.store_user(data)["UserId"])]

    def op_UpdateUser(self, args):
        data = args.get("User") if isinstance(args.get("User"), dict) else {}
        self.target_user(data.get("UserId"))
        data = {k: v for k, v in data.items() if k != "Password"}
        self.store_user(data, data["UserId"])
        return []

    def op_UpdatePassword(self, args):
        self.caller()["Password"] = args.get("NewPassword", "")
        return []

    def op_ResetPassword(self, args):
        u = self.user_by_name(args.get("Username", ""))
        if u is None:
            raise Fault("Unknown user name", "404")
        return [("Email", u["Email"])]

    def op_ActivateUser(self, args):
        u = self.target_user(args.get("UserID"))
        u["Active"] = True
        if args.get("NewPassword"):
            u["Password"] = args["NewPassword"]
        return []

    def op_DeactivateUser(self, args):
        u = self.target_user(args.get("UserID"))
        u["Active"] = False
        self.end_sessions(u["UserId"])
        return []

    def op_DeleteUser(self, args):
        u = self.target_user(args.get("UserID"))
        self.end_sessions(u["UserId"])
        del self.users[u["UserId"]]
        for g in self.groups.values():
            g["Members"] = [m for m in g["Members"] if m.upper() != u["UserId"].upper()]
        return []

    def op_LogoutUser(self, args):
        self.end_sessions(self.target_user(args.get("UserID"))["UserId"])
        return []

    def op_UpdateAccount(self, args):
        data = args.get("Account") if isinstance(args.get("Account"), dict) else {}
        a = self.accounts.get(data.get("AccountId", ""))
        if a is None:
            raise Fault("Account not found", "404")
        a["AccountName"] = data.get("AccountName", "")
        a["Site"] = data.get("Site", "")
        if isinstance(data.get("Parameters"), dict):
            a["Parameters"] = parameters_of(data["Parameters"])
        return []

    def change_points(self, key, delta):
        self.points[key] = self.points.get(key, 0) + delta
        if self.points[key] < 0:
            self.points[key] -= delta
            raise Fault("Not enough reputation points")
        return [("CurrentPoints", self.points[key])]

    def op_GainReputationPoints(self, args):
        return self.change_points(args.get("AccountID", ""), as_int(args.get("Points")))

    def op_SpendReputationPoints(self, args):
        return self.change_points(args.get("AccountID", ""), -as_int(args.get("Points")))

    def op_GainReputationPointsForUser(self, args):
        return self.change_points(args.get("UserID", ""), as_int(args.get("Points")))

    def op_SpendReputationPointsForUser(self, args):
        return self.change_points(args.get("UserID", ""), -as_int(args.get("Points")))

    # --- groups

    def target_group(self, group_id):
        g = self.groups.get(group_id or "")
        if g is None:
            raise Fault("Group not found: " + str(group_id), "404")
        return g

    def op_CreateGroup(self, args):
        name = args.get("GroupName", "")
        if not name:
            raise Fault("A group name is required")
        gid = new_id()
        self.groups[gid] = {"GroupId": gid, "Name": name, "AccountID": self.caller()["AccountId"],
                            "IsActive": True, "Members": []}
        return [("NewGUID", gid)]

    def op_DeleteGroup(self, args):
        del self.groups[self.target_group(args.get("GroupId"))["GroupId"]]
        return []

    def op_UpdateGroup(self, args):
        self.target_group(args.get("GroupId"))["Name"] = args.get("GroupName", "")
        return []

    def add_members(self, group_ids, user_ids):
        for gid in group_ids:
            g = self.target_group(gid)
            for uid in user_ids:
                self.target_user(uid)
                if uid.upper() not in (m.upper() for m in g["Members"]):
                    g["Members"].append(uid)
        return []

    def remove_members(self, group_ids, user_ids):
        drop = {u.upper() for u in user_ids}
        for gid in group_ids:
            g = self.target_group(gid)
            g["Members"] = [m for m in g["Members"] if m.upper() not in drop]
        return []

    def op_AddUsersToGroup(self, args):
        return self.add_members([args.get("GroupId", "")], ids_of(args.get("UserIds")))

    def op_AddUserToGroups(self, args):
        return self.add_members(ids_of(args.get("GroupIds")), [args.get("UserId", "")])

    def op_RemoveUsersFromGroup(self, args):
        return self.remove_members([args.get("GroupId", "")], ids_of(args.get("UserIds")))

    def op_RemoveUserFromGroups(self, args):
        return self.remove_members(ids_of(args.get("GroupIds")), [args.get("UserId", "")])

    # --- queries

    def op_QueryUsersDetails(self, args):
        f = args.get("Filter") if isinstance(args.get("Filter"), dict) else {}
        exact = as_bool(f.get("Exact"))
        ids = {i.upper() for i in as_list(f.get("UserIds"))}

        def match(value, wanted):
            if not wanted:
                return True
            return value.lower() == wanted.lower() if exact else wanted.lower() in value.lower()

        records = [
            self.user_record(u) for u in self.users.values()
            if (not ids or u["UserId"].upper() in ids)
            and (not f.get("AccountId") or u["AccountId"].upper() == f["AccountId"].upper())
            and match(u["UserName"], f.get("UserName", "")) and match(u["FullName"], f.get("FullName", ""))
            and match(u["Email"], f.get("EMail", "")) and match(u["Organisation"], f.get("Organisation", ""))
        ]
        return self.paged("QueryUsersDetails", args, records)

    def op_QueryAccountDetails(self, args):
        f = args.get("Filter") if isinstance(args.get("Filter"), dict) else {}
        ids = {i.upper() for i in as_list(f.get("AccountIds"))}
        records = [self.account_record(a) for a in self.accounts.values() if not ids or a["AccountId"].upper() in ids]
        return self.paged("QueryAccountDetails", args, records)

    def op_QueryGroupDetails(self, args):
        f = args.get("Filter") if isinstance(args.get("Filter"), dict) else {}
        ids = {i.upper() for i in as_list(f.get("GroupIds"))}
        org = (f.get("OrganisationGUID") or "").upper()
        records = [self.group_record(g) for g in self.groups.values()
                   if (not ids or g["GroupId"].upper() in ids) and (not org or g["AccountID"].upper() == org)]
        return self.paged("QueryGroupDetails", args, records, "Groups")

    def op_QueryGroupMembershipDetails(self, args):
        records = [self.group_record(g) for g in self.user_groups(self.caller()["UserId"])]
        return self.paged("QueryGroupMembershipDetails", args, records, "GroupMemberships")

    # --- spaces and tools

    def space_record(self, s):
        return dict(s, Tools={"Records": list(s.get("Tools", []))})

    def op_GetSpace(self, args):
        s = self.spaces.get(args.get("SpaceID", ""))
        if s is None:
            raise Fault("Space not found", "404")
        return [("Space", self.space_record(s))]

    def op_GetSpaceByDomain(self, args):
        domain = str(args.get("Domain", "")).lower()
        for s in self.spaces.values():
            if s.get("Domain", "").lower() == domain:
                return [("Space", self.space_record(s))]
        raise Fault("Space not found", "404")

    def op_GetUserSpaces(self, args):
        u = self.caller()
        groups = {g["GroupId"].upper() for g in self.user_groups(u["UserId"])}
        records = [self.space_record(s) for s in self.spaces.values()
                   if s.get("IsPublic") or s.get("AccountID", "").upper() == u["AccountId"].upper()
                   or s.get("GroupID", "").upper() in groups]
        return [("Spaces", {"Records": records})]

    def space_of(self, args):
        data = args.get("Space") if isinstance(args.get("Space"), dict) else {}
        space = {k: data.get(k, "") for k in SPACE_FIELDS}
        space["IsPublic"] = as_bool(data.get("IsPublic"))
        tools = data.get("Tools") if isinstance(data.get("Tools"), dict) else {}
        space["Tools"] = [t for t in as_list(tools.get("Records")) if isinstance(t, dict)]
        return space

    def op_AddSpace(self, args):
        space = self.space_of(args)
        space["SpaceID"] = space["SpaceID"] or new_id()
        self.spaces[space["SpaceID"]] = space
        return []

    def op_UpdateSpace(self, args):
        space = self.space_of(args)
        if space["SpaceID"] not in self.spaces:
            raise Fault("Space not found", "404")
        self.spaces[space["SpaceID"]] = space
        return []

    def op_RemoveSpace(self, args):
        if self.spaces.pop(args.get("SpaceID", ""), None) is None:
            raise Fault("Space not found", "404")
        return []

    def all_tools(self):
        return [t for s in self.spaces.values() for t in s.get("Tools", [])]

    def op_GetTool(self, args):
        for t in self.all_tools():
            if t.get("ToolID") == args.get("ToolID"):
                return [("Tool", t)]
        raise Fault("Tool not found", "404")

    def op_GetTools(self, args):
        s = self.spaces.get(args.get("SpaceID", ""), {})
        return [("Tools", {"Records": list(s.get("Tools", []))})]

    def op_AddTool(self, args):
        tool = args.get("Tool") if isinstance(args.get("Tool"), dict) else {}
        s = self.spaces.get(tool.get("SpaceID", ""))
        if s is None:
            raise Fault("Space not found", "404")
        s.setdefault("Tools", []).append(dict(tool))
        return []

    def op_UpdateTool(self, args):
        tool = args.get("Tool") if isinstance(args.get("Tool"), dict) else {}
        for s in self.spaces.values():
            for i, t in enumerate(s.get("Tools", [])):
                if t.get("ToolID") == tool.get("ToolID"):
                    s["Tools"][i] = dict(tool)
                    return []
        raise Fault("Tool not found", "404")

    def op_RemoveTool(self, args):
        for s in self.spaces.values():
            s["Tools"] = [t for t in s.get("Tools", []) if t.get("ToolID") != args.get("ToolID")]
        return []

    # --- application instances

    def op_RegisterApplicationInstance(self, args):
        self.apps[args.get("AppInstanceID", "")] = {
            "InstanceID": args.get("AppInstanceID", ""), "InstanceName": args.get("AppName", ""),
            "URL": args.get("URL", ""), "Descriptions": args.get("Description", ""),
            "Parameters": args.get("Parameters", ""), "owner": self.caller()["AccountId"],
        }
        return []

    def op_UnregisterApplicationInstance(self, args):
        self.apps.pop(args.get("AppInstanceID", ""), None)
        return []

    def op_QueryApplicationInstances(self, args):
        records = [{k: v for k, v in a.items() if k != "owner"} for a in self.apps.values()]
        return self.paged("QueryApplicationInstances", args, records)

    def op_QueryApplicationInstanceOwnerAccountID(self, args):
        return [("OwnerAccountId", self.apps.get(args.get("AppInstanceID", ""), {}).get("owner", ""))]

    # --- control

    def control(self, method, path, query, data):
        if path == "user" and method == "POST":
            return 200, {"UserId": self.store_user(data)["UserId"]}
        if path == "users" and method == "POST":
            return 200, {"UserIds": [self.store_user(u)["UserId"] for u in data.get("users", [])]}
        if path == "user" and method == "GET":
            u = self.users.get((query.get("id") or [""])[0])
            if u is None:
                return 404, {"error": "no such user"}
            return 200, {k: v for k, v in u.items() if k != "Password"}
        if path == "account" and method == "POST":
            self.accounts[data["AccountId"]] = {
                "AccountId": data["AccountId"], "AccountName": data.get("AccountName", ""),
                "Site": data.get("Site", ""), "Parameters": dict(data.get("Parameters", {})),
            }
            return 200, {}
        if path == "group" and method == "POST":
            gid = data.get("GroupId") or new_id()
            self.groups[gid] = {"GroupId": gid, "Name": data.get("Name", ""), "AccountID": data.get("AccountID", ""),
                                "IsActive": bool(data.get("IsActive", True)), "Members": list(data.get("Members", []))}
            return 200, {"GroupId": gid}
        if path == "space" and method == "POST":
            space = {k: data.get(k, "") for k in SPACE_FIELDS}
            space["IsPublic"] = bool(data.get("IsPublic", False))
            space["Tools"] = list(data.get("Tools", []))
            self.spaces[space["SpaceID"] or new_id()] = space
            return 200, {}
        if path == "session" and method == "POST":
            if data["user"] not in self.users:
                return 404, {"error": "no such user"}
            return 200, {"session": self.open_session(data["user"], data.get("session"))}
        if path == "sessions" and method == "GET":
            return 200, {"sessions": list(self.sessions)}
        if path == "revoke" and method == "POST":
            if data.get("session"):
                self.sessions.pop(data["session"], None)
            if data.get("user"):
                self.end_sessions(data["user"])
            return 200, {}
        if path == "deactivate" and method == "POST":
            self.users[data["user"]]["Active"] = False
            self.end_sessions(data["user"])
            return 200, {}
        if path == "impostor" and method == "POST":
            self.impostors[data["session"]] = data["answer"]
            return 200, {}
        if path == "pages" and method == "POST":
            self.pages[data["operation"]] = {"pages": list(data.get("pages", [])),
                                             "repeat_last": bool(data.get("repeat_last")),
                                             "forever": bool(data.get("forever"))}
            return 200, {}
        return None

    def session_trustees(self, session_id):
        """Who a session is, for the security service: user, groups, organisation."""
        s = self.sessions.get(session_id or "")
        if s is None or s["user"] not in self.users:
            return {}
        u = self.users[s["user"]]
        return {"user": u["UserId"], "groups": [g["GroupId"] for g in self.user_groups(u["UserId"])],
                "organization": u["AccountId"]}
