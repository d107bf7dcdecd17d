#!/usr/bin/env python3
"""A fake search service for the tests, over SOAP on loopback.

Listens on 127.0.0.1 at a port chosen at run time and prints "PORT <n>" as its first line.
Any POST path other than the control paths below is the service ("/SearchService.asmx").

The service keeps named indexes in memory: a schema (its fields, the key field first among
them) and the documents by key value, in the order they were first added. The operations
are AddIndex, AddDocument, AddDocuments, CloseIndex, DeleteIndex, FetchAllParameters,
IndexExists, Query, MultiQuery, QueryEx, ReloadPlugins, QueryDBG, RemoveDocument,
FlushCache, QueryRaw and GetParametersByRawQuery. Requests and replies use the namespace of
NAMESPACE, which the request's operation element must declare and the SOAPAction must
begin with (a fault otherwise); every reply element carries its xsi:type.

How the fake answers queries (the real service's ranking is its own business):
  - the query text is split at blanks; "*" (or no word) matches every document; a word
    matches a document when one of the fields to search in (every field when none is named)
    holds it, ignoring case; a word ending in "*" matches as a prefix of a field's words;
  - every filter (Name, Value) must equal the document's field: exactly for a field the
    schema indexes unanalysed ("IndexNoAnalyze", "IndexNoAnalyzeNoNorms": its value is one
    term, as given), ignoring case for any other field;
  - sort fields order the hits (text order), then Offset and PageSize cut the page (a page
    size of 0 or less gives every hit from the offset on); MaxCount above 0 bounds the hits;
  - facets are the fields of a document that the schema does not declare (the values of
    parameters); each facet counts the hits per value; IgnoreFacets names those to leave out;
  - raw conditions: a strict query wants the field equal to the value (ignoring case), a
    wildcard query matches the value with "*" and "?" against the field; a boolean query
    wants all its MUST items, none of its MUST_NOT items and, when it has SHOULD items but
    no MUST item, one of its SHOULD items.

Control (JSON, same port; never recorded):

  GET  /calls              the recorded SOAP requests, oldest first: method, path, headers,
                           body ("" in discard mode), client_port, operation, soap_action,
                           body_ns, arg_types (xsi:type per argument), args (the operation's
                           children: text, an object, or a list for repeated names) and
                           documents (how many "documents" elements the request held)
  GET  /reset              forgets calls, scripts, holds, indexes; the service is up and
                           discard mode is off
  POST /script             {"operation": name or "*", "kind": "fault" | "hold" | "drop" |
                            "http500" | "exception", "fault": text, "times": n (default 1,
                            -1 for always), "match": text (optional: only calls whose body
                            holds it)}: what the next matching calls get. "hold" keeps
                           the call waiting (recorded already) until /release or 120 s, then
                           answers it normally; "drop" closes the connection unanswered;
                           "exception" answers a query with one document holding a single
                           field "Exception" with the fault text
  POST /release            {"operation": name or "*"}: lets held calls go on
  POST /down               {"seconds": n (at most 600; 0 or absent until /up)}: every SOAP
                           call is dropped unanswered, as a service that went down
  POST /up                 the service answers again
  POST /discard            {"on": bool}: documents sent to AddDocument(s) are only counted
                           (bodies neither parsed nor recorded)
  GET  /indexes            {name: {"fields": [[name, is_key, type]], "app_types", "count",
                            "added"}}: "added" counts every document received
  GET  /documents?index=N  the documents of an index, as objects of field values

Standard library only.
"""

import fnmatch
import json
import sys
import threading
import time
import xml.etree.ElementTree as ET
from urllib.parse import parse_qs, urlsplit
from xml.sax.saxutils import escape, quoteattr

from peer_server import PeerHandler, loopback_server, serve

MAX_RECORDED = 2000
MAX_BODY = 64 << 20
MAX_HOLD_SECONDS = 120
MAX_DOWN_SECONDS = 600
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
# The service's namespace (services/pvx_SearchService.cpp says the same); the SOAPAction of an
# operation is the namespace followed by the operation's name.
NAMESPACE = "urn:quarn:search/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSI_TYPE = "{" + XSI + "}type"

state_lock = threading.Lock()
released = threading.Condition(state_lock)
recorded = []
scripts = []
state = {"down_until": None, "discard": False, "release_epoch": 0, "released_ops": {}}
indexes = {}


class Fault(Exception):
    pass


# ---------------------------------------------------------------------------------------
# XML in.


def local(tag):
    return tag.rsplit("}", 1)[-1]


def namespace(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def to_value(element):
    """An element as plain data: its text, or an object of its children (a list for a name
    that repeats)."""
    children = list(element)
    if not children:
        return element.text or ""
    out = {}
    for c in children:
        name = local(c.tag)
        value = to_value(c)
        if name in out:
            if not isinstance(out[name], RepeatedList):
                out[name] = RepeatedList([out[name]])
            out[name].append(value)
        else:
            out[name] = value
    return out


class RepeatedList(list):
    repeated = True


def child(element, name):
    if element is None:
        return None
    return next((c for c in element if local(c.tag) == name), None)


def children(element, name):
    return [] if element is None else [c for c in element if local(c.tag) == name]


def text(element, name, default=""):
    c = child(element, name)
    return default if c is None else (c.text or "")


def as_int(value, default=0):
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def as_bool(value):
    return (value or "").strip().lower() in ("true", "1")


def fields_of(document):
    """The fields of a document element as (name, value) pairs, in order."""
    return [(text(f, "Name"), text(f, "Value")) for f in children(document, "Fields")]


def read_request(element):
    """A QueryRequestClass element as a dict."""
    return {
        "Query": text(element, "Query"),
        "FieldsToSearchIn": [c.text or "" for c in children(element, "FieldsToSearchIn")],
        "FieldsToReturn": [(text(c, "Name"), text(c, "ReturnPart", "Value")) for c in children(element, "FieldsToReturn")],
        "Filters": [(text(c, "Name"), text(c, "Value")) for c in children(element, "Filters")],
        "SortFields": [(text(c, "Name"), text(c, "Order", "Asc")) for c in children(element, "SortFields")],
        "IgnoreFacets": [text(c, "FacetName") for c in children(element, "IgnoreFacets")],
        "Offset": as_int(text(element, "Offset")),
        "PageSize": as_int(text(element, "PageSize")),
        "MaxCount": as_int(text(element, "MaxCount")),
        "GroupAware": as_bool(text(element, "GroupAware")),
        "CatOnly": as_bool(text(element, "CatOnly")),
        "NoFacetRecalc": as_bool(text(element, "NoFacetRecalc")),
    }


def read_condition(element):
    """A condition element as a predicate over a document's fields (a dict)."""
    if element is None:
        raise Fault("No condition")
    kind = local(element.get(XSI_TYPE, ""))
    if kind in ("SearchConditionStrictQuery", "SearchConditionWildcardQuery"):
        term = child(element, "Term")
        field, value = text(term, "Field"), text(term, "Value").lower()
        if kind == "SearchConditionStrictQuery":
            return lambda doc: doc.get(field, "").lower() == value if field in doc else False
        return lambda doc: field in doc and fnmatch.fnmatchcase(doc[field].lower(), value)
    if kind == "SearchConditionBooleanQuery":
        must, should, must_not = [], [], []
        for item in children(child(element, "Items"), "SearchConditionBooleanQueryItem"):
            predicate = read_condition(child(item, "Item"))
            {"MUST": must, "SHOULD": should, "MUST_NOT": must_not}.get(text(item, "Occur", "MUST"), must).append(predicate)

        def boolean(doc):
            if not all(p(doc) for p in must) or any(p(doc) for p in must_not):
                return False
            return bool(must) or not should or any(p(doc) for p in should)

        return boolean
    raise Fault("Unknown condition type '{}'".format(kind))


# ---------------------------------------------------------------------------------------
# XML out.


def el(name, xsi_type, content, raw=False):
    body = content if raw else escape(str(content))
    return '<{0} xsi:type="{1}">{2}</{0}>'.format(name, xsi_type, body)


def boolean(name, value):
    return el(name, "xsd:boolean", "true" if value else "false")


def document_xml(name, xsi_type, fields, score=None, offsets=None):
    parts = []
    for n, v in fields:
        inner = el("Name", "xsd:string", n) + el("Value", "xsd:string", v)
        for o, length in (offsets or {}).get(n, []):
            inner += el("Offsets", "DocumentFieldOffset",
                        el("Offset", "xsd:int", o) + el("Length", "xsd:int", length), raw=True)
        parts.append(el("Fields", "DocumentField", inner, raw=True))
    if score is not None:
        parts.append(el("Score", "xsd:float", score))
    return el(name, xsi_type, "".join(parts), raw=True)


def facets_xml(name, facets):
    out = []
    for facet_name, total, counters in facets:
        inner = el("FacetName", "xsd:string", facet_name) + el("TotalHitCount", "xsd:long", total)
        for value, count in counters:
            inner += el("Counters", "FacetCounter", el("Value", "xsd:string", value) + el("Count", "xsd:long", count),
                        raw=True)
        out.append(el(name, "Facet", inner, raw=True))
    return "".join(out)


def response_xml(name, total, hits, facets, cat_only, no_recalc):
    inner = el("Total", "xsd:int", total) + boolean("CatOnly", cat_only) + boolean("NoFacetRecalc", no_recalc)
    inner += "".join(document_xml("Documents", "ScoredDocument", f, 1.0, o) for f, o in hits)
    inner += facets_xml("FacetedCounters", facets)
    return el(name, "QueryResponseClass", inner, raw=True)


def scored_array_xml(hits):
    return el("documents", "ArrayOfScoredDocument",
              "".join(document_xml("ScoredDocument", "ScoredDocument", f, 1.0, o) for f, o in hits), raw=True)


def envelope(content):
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="{}" xmlns:xsi="{}" xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
        "<SOAP-ENV:Body>{}</SOAP-ENV:Body></SOAP-ENV:Envelope>".format(SOAP_ENV, XSI, content)
    ).encode("utf-8")


def fault_envelope(message):
    return envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>{}</faultstring>"
                    "</SOAP-ENV:Fault>".format(escape(message)))


# ---------------------------------------------------------------------------------------
# The indexes.


class Index:
    def __init__(self, fields, app_types):
        self.fields = fields  # [(name, is_key, type)]
        self.app_types = app_types
        self.key = next((f[0] for f in fields if f[1]), fields[0][0] if fields else "")
        self.declared = {f[0] for f in fields}
        self.unanalysed = set()
        self.docs = {}  # key -> dict of fields (insertion order kept)
        self.added = 0

    def add(self, pairs):
        doc = {}
        for n, v in pairs:
            doc.setdefault(n, v)
        self.added += 1
        key = doc.get(self.key, "")
        if not key:
            raise Fault("The document has no value for the key field '{}'".format(self.key))
        self.docs.pop(key, None)
        self.docs[key] = doc


def index_of(name):
    if name not in indexes:
        raise Fault("Index '{}' does not exist".format(name))
    return indexes[name]


def word_matches(word, value):
    value = value.lower()
    if word.endswith("*"):
        stem = word[:-1]
        return any(w.startswith(stem) for w in value.split()) or value.startswith(stem)
    return word in value


def matches(doc, request, unanalysed=frozenset()):
    for name, value in request["Filters"]:
        held = doc.get(name, "")
        if held != value if name in unanalysed else held.lower() != value.lower():
            return False
    words = [w.lower() for w in request["Query"].split() if w != "*"]
    where = request["FieldsToSearchIn"] or list(doc)
    return all(any(word_matches(w, doc.get(f, "")) for f in where) for w in words)


def sort_hits(docs, sort_fields):
    for name, order in reversed(sort_fields):
        docs.sort(key=lambda d: d.get(name, "").lower(), reverse=(order == "Desc"))
    return docs


def page(docs, offset, page_size):
    offset = max(0, offset)
    return docs[offset:] if page_size <= 0 else docs[offset:offset + page_size]


def shaped(doc, request):
    """The fields returned of a hit, with the offsets of the query words when asked for."""
    wanted = request["FieldsToReturn"]
    if not wanted:
        return list(doc.items()), {}
    fields, offsets = [], {}
    words = [w.lower().rstrip("*") for w in request["Query"].split() if w != "*"]
    for name, part in wanted:
        if name not in doc:
            continue
        value = doc[name] if part != "Offsets" else ""
        fields.append((name, value))
        if part in ("Offsets", "ValueAndOffsets"):
            found = [(doc[name].lower().find(w), len(w)) for w in words if w and w in doc[name].lower()]
            offsets[name] = found
    return fields, offsets


def facets_of(index, docs, ignore):
    facets = {}
    for doc in docs:
        for name, value in doc.items():
            if name in index.declared or name in ignore:
                continue
            facets.setdefault(name, {}).setdefault(value, 0)
            facets[name][value] += 1
    return [(n, sum(c.values()), sorted(c.items())) for n, c in sorted(facets.items())]


def run_query(index_names, request):
    docs = []
    for name in index_names:
        index = index_of(name)
        docs.extend(d for d in index.docs.values() if matches(d, request, index.unanalysed))
    if request["MaxCount"] > 0:
        docs = docs[:request["MaxCount"]]
    sort_hits(docs, request["SortFields"])
    hits = [shaped(d, request) for d in page(docs, request["Offset"], request["PageSize"])]
    return docs, hits


# ---------------------------------------------------------------------------------------
# The operations: each takes the request element and answers the reply's content.


def op_AddIndex(req):
    name = text(req, "indexName")
    fields = [(text(f, "Name"), as_bool(text(f, "IsKey")), text(f, "FieldType"))
              for f in children(child(req, "schema"), "Fields")]
    if name in indexes:
        return boolean("AddIndexResult", False)
    if not fields:
        raise Fault("The schema has no fields")
    indexes[name] = Index(fields, text(req, "appTypes"))
    indexes[name].unanalysed = {text(f, "Name") for f in children(child(req, "schema"), "Fields")
                                if text(f, "Index") in ("IndexNoAnalyze", "IndexNoAnalyzeNoNorms")}
    return boolean("AddIndexResult", True)


def op_AddDocument(req):
    index_of(text(req, "indexName")).add(fields_of(child(req, "document")))
    return ""


def op_AddDocuments(req):
    index = index_of(text(req, "indexName"))
    for d in children(req, "documents"):
        index.add(fields_of(d))
    return ""


def op_CloseIndex(req):
    index_of(text(req, "indexName"))
    return ""


def op_DeleteIndex(req):
    return boolean("DeleteIndexResult", indexes.pop(text(req, "indexName"), None) is not None)


def op_IndexExists(req):
    return boolean("IndexExistsResult", text(req, "indexName") in indexes)


def op_Query(req):
    docs, hits = run_query([text(req, "indexName")], read_request(child(req, "request")))
    return scored_array_xml(hits) + el("total", "xsd:int", len(docs))


def op_MultiQuery(req):
    names = [c.text or "" for c in children(child(req, "indexNames"), "string")]
    docs, hits = run_query(names, read_request(child(req, "request")))
    return scored_array_xml(hits) + el("total", "xsd:int", len(docs))


def op_QueryEx(req):
    request = read_request(child(req, "request"))
    name = text(req, "indexName")
    docs, hits = run_query([name], request)
    facets = facets_of(index_of(name), docs, set(request["IgnoreFacets"])) if request["GroupAware"] else []
    if request["CatOnly"]:
        hits = []
    return response_xml("response", len(docs), hits, facets, request["CatOnly"], request["NoFacetRecalc"])


def op_FetchAllParameters(req):
    request = read_request(child(req, "request"))
    index = index_of(text(req, "indexName"))
    docs = list(index.docs.values())
    facets = facets_of(index, docs, set(request["IgnoreFacets"]))
    return response_xml("response", len(docs), [], facets, request["CatOnly"], request["NoFacetRecalc"])


def op_ReloadPlugins(req):
    return el("ReloadPluginsResult", "xsd:string", "Plugins reloaded")


def op_QueryDBG(req):
    request = {"Query": text(req, "query"), "FieldsToSearchIn": [], "FieldsToReturn": [], "SortFields": [],
               "IgnoreFacets": [], "Offset": as_int(text(req, "offset")), "PageSize": as_int(text(req, "pageSize")),
               "MaxCount": 0, "GroupAware": True, "CatOnly": as_bool(text(req, "catOnly")),
               "NoFacetRecalc": as_bool(text(req, "noFacetRecalc")),
               # the debug filter: "name=value" pairs separated by ";"
               "Filters": [tuple(p.split("=", 1)) for p in text(req, "queryfilter").split(";") if "=" in p]}
    name = text(req, "indexName")
    docs, hits = run_query([name], request)
    facets = facets_of(index_of(name), docs, set())
    return response_xml("QueryDBGResult", len(docs), hits, facets, request["CatOnly"], request["NoFacetRecalc"])


def op_RemoveDocument(req):
    index_of(text(req, "indexName")).docs.pop(text(req, "keyFieldValue"), None)
    return ""


def op_FlushCache(req):
    index_of(text(req, "indexName"))
    return el("FlushCacheResult", "xsd:string", "Cache flushed")


def raw_hits(req):
    index = index_of(text(req, "indexName"))
    predicate = read_condition(child(req, "condition"))
    return index, [d for d in index.docs.values() if predicate(d)]


def op_QueryRaw(req):
    _, docs = raw_hits(req)
    sort_fields = [(text(c, "Name"), text(c, "Order", "Asc"))
                   for c in children(child(req, "sortFields"), "SortSearchField")]
    sort_hits(docs, sort_fields)
    hits = [(list(d.items()), {}) for d in page(docs, as_int(text(req, "offset")), as_int(text(req, "pageSize")))]
    return scored_array_xml(hits) + el("total", "xsd:int", len(docs))


def op_GetParametersByRawQuery(req):
    index, docs = raw_hits(req)
    names = sorted({n for d in docs for n in d if n not in index.declared})
    return el("GetParametersByRawQueryResult", "ArrayOfString",
              "".join(el("string", "xsd:string", n) for n in names), raw=True)


CONTROL_PATHS = {"calls", "reset", "script", "release", "down", "up", "discard", "indexes", "documents"}
OPERATIONS = {name[3:]: f for name, f in globals().items() if name.startswith("op_")}
QUERY_OPERATIONS = {"Query", "MultiQuery", "QueryRaw"}


# ---------------------------------------------------------------------------------------
# HTTP.


def take_script(operation, body=""):
    """The first script for the operation (or for every one), used up by one; a script with
    "match" only for a request whose body holds that text."""
    for s in scripts:
        if s.get("match") and s["match"] not in body:
            continue
        if s.get("operation", "*") in ("*", operation):
            times = int(s.get("times", 1))
            if times > 0:
                s["times"] = times - 1
                if times == 1:
                    scripts.remove(s)
            return s
    return None


def is_down():
    until = state["down_until"]
    return until is not None and (until == 0 or time.monotonic() < until)


class Handler(PeerHandler):
    server_version = "SearchPeer/1"

    def reply(self, code, body=b"", content_type="text/xml; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reply_json(self, code, data):
        self.reply(code, json.dumps(data).encode("utf-8"), "application/json")

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            return self.reply(413, b"too large", "text/plain")
        body = self.rfile.read(length) if length > 0 else b""
        parts = urlsplit(self.path)
        segments = [s for s in parts.path.split("/") if s]
        control = self.control(segments, parse_qs(parts.query), body)
        if control is not None:
            return self.reply_json(*control)
        return self.handle_soap(body)

    def control(self, segments, query, body):
        if len(segments) != 1 or segments[0] not in CONTROL_PATHS:
            return None
        what = segments[0]
        try:
            data = json.loads(body) if body and self.command == "POST" else {}
        except ValueError as e:
            return 400, {"error": str(e)}
        with state_lock:
            if what == "calls" and self.command == "GET":
                return 200, recorded
            if what == "reset":
                recorded.clear()
                scripts.clear()
                indexes.clear()
                state.update(down_until=None, discard=False)
                state["release_epoch"] += 1
                released.notify_all()
                return 200, {}
            if what == "script" and self.command == "POST":
                scripts.append(data)
                return 200, {}
            if what == "release" and self.command == "POST":
                state["release_epoch"] += 1
                state["released_ops"][state["release_epoch"]] = data.get("operation", "*")
                released.notify_all()
                return 200, {}
            if what == "down" and self.command == "POST":
                seconds = min(max(0, float(data.get("seconds", 0))), MAX_DOWN_SECONDS)
                state["down_until"] = time.monotonic() + seconds if seconds > 0 else 0
                return 200, {}
            if what == "up" and self.command == "POST":
                state["down_until"] = None
                return 200, {}
            if what == "discard" and self.command == "POST":
                state["discard"] = bool(data.get("on", True))
                return 200, {}
            if what == "indexes" and self.command == "GET":
                return 200, {n: {"fields": [list(f) for f in i.fields], "app_types": i.app_types,
                                 "count": len(i.docs), "added": i.added} for n, i in indexes.items()}
            if what == "documents" and self.command == "GET":
                name = query.get("index", [""])[0]
                if name not in indexes:
                    return 404, {"error": "no index " + name}
                return 200, list(indexes[name].docs.values())
        return None

    def wait_release(self, operation):
        """Waits, with the state lock held, until a release names the operation (or all)."""
        epoch = state["release_epoch"]
        deadline = time.monotonic() + MAX_HOLD_SECONDS
        while True:
            if any(state["released_ops"].get(e, "*") in ("*", operation)
                   for e in range(epoch + 1, state["release_epoch"] + 1)):
                return
            left = deadline - time.monotonic()
            if left <= 0:
                return
            released.wait(left)

    def handle_soap(self, body):
        discard = state["discard"]
        call = {
            "method": self.command, "path": self.path, "headers": dict(self.headers.items()),
            "body": "", "client_port": self.client_address[1], "operation": "",
            "soap_action": self.headers.get("SOAPAction", ""), "body_ns": "", "args": {}, "arg_types": {},
            "documents": body.count(b"<documents"),
        }
        request = None
        fast = discard and b"<AddDocument" in body[:4096]
        if fast:
            # Discard mode: the documents are counted only.
            start = body.find(b"<AddDocument")
            call["operation"] = "AddDocuments" if body.startswith(b"<AddDocuments", start) else "AddDocument"
        else:
            call["body"] = body.decode("latin-1")
            try:
                root = ET.fromstring(body)
                soap_body = child(root, "Body")
                request = next(iter(soap_body)) if soap_body is not None and len(soap_body) else None
                if request is not None:
                    call["operation"] = local(request.tag)
                    call["body_ns"] = namespace(request.tag)
                    call["args"] = to_value(request) if len(request) else {}
                    call["arg_types"] = {local(c.tag): c.get(XSI_TYPE) for c in request if c.get(XSI_TYPE) is not None}
            except ET.ParseError:
                pass
        operation = call["operation"]
        with state_lock:
            if is_down():
                self.close_connection = True
                return None
            if len(recorded) >= MAX_RECORDED:
                del recorded[0]
            recorded.append(call)
            script = take_script(operation, call["body"])
            if script and script.get("kind") == "hold":
                self.wait_release(operation)

        kind = script.get("kind") if script else None
        if kind == "drop":
            self.close_connection = True
            return None
        if kind == "http500":
            return self.reply(500, b"<html><body>Internal error</body></html>", "text/html")
        if kind == "fault":
            return self.reply(500, fault_envelope(script.get("fault", "Scripted fault")))
        ns = call["body_ns"]
        if fast:
            with state_lock:
                index = indexes.get(self.index_name(body))
                if index is not None:
                    index.added += call["documents"] if operation == "AddDocuments" else 1
            return self.reply(200, envelope("<{0}Response/>".format(operation)))
        if request is None:
            return self.reply(500, fault_envelope("Malformed request"))
        if ns != NAMESPACE or call["soap_action"].strip('"') != NAMESPACE + operation:
            return self.reply(500, fault_envelope("Unknown SOAPAction '{}' for {}".format(call["soap_action"], operation)))
        method = OPERATIONS.get(operation)
        if method is None:
            return self.reply(500, fault_envelope("Unknown operation " + operation))
        if kind == "exception" and operation in QUERY_OPERATIONS | {"QueryEx"}:
            hit = [([("Exception", script.get("fault", "Scripted exception"))], {})]
            if operation == "QueryEx":
                content = response_xml("response", 1, hit, [], False, False)
            else:
                content = scored_array_xml(hit) + el("total", "xsd:int", 1)
        else:
            try:
                with state_lock:
                    content = method(request)
            except Fault as f:
                return self.reply(500, fault_envelope(str(f)))
        return self.reply(200, envelope("<{0}Response xmlns={1}>{2}</{0}Response>".format(
            operation, quoteattr(ns), content)))

    @staticmethod
    def index_name(body):
        start = body.find(b"<indexName")
        if start < 0:
            return ""
        start = body.find(b">", start) + 1
        end = body.find(b"<", start)
        return body[start:end].decode("utf-8", "replace")


def main():
    return serve(loopback_server(Handler))


if __name__ == "__main__":
    sys.exit(main())
