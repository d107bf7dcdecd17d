"""Reads every object type of the store, in the states a design client meets them in, through
zeep in its strict mode from the WSDL beside this file: an element the WSDL does not describe,
or one out of the WSDL's order, fails the read.

The objects are made over JSON first: a folder with a parameter, two items whose revisions
carry parameters, an item link and a revision link with a parameter each, an acquisition
pointer, and one revision
released through a release archive (its release date, its state change, its data folder and
data file). Then every read operation of the WSDL reads its whole class, once as it stands and
once with every child list filled in ("IncludeAllChildObjects"), and each record zeep answers
is compared with the elements the server wrote: every element, nested ones and list entries
too, must come back from the client with its value.

    python3 object_states_client.py <port>

Exits 0 when every check holds, 1 with the failed check otherwise.
"""
import io
import json
import os
import sys
import urllib.request
import zipfile

import zeep
import zeep.plugins

GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
LIFE_CYCLE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01"
NUMERIC_SCHEME = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11"
COMPONENT_TYPE = "CB3C11C4-E317-11DF-B822-12313F0024A2"
NS = "{urn:quarn:services}"


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)
    print("ok: " + what)


def post(port, target, content_type, body):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, target), data=body, method="POST",
                                     headers={"Content-Type": content_type})
    with urllib.request.urlopen(request, timeout=120) as answer:
        return answer.read()


def call(port, method, body):
    return json.loads(post(port, "/quarn/?cls=json&jsonmethod=" + method, "application/json",
                           json.dumps(body).encode()))


def added(port, method, records):
    answer = call(port, method, {"Records": records})
    result = answer["MethodResult"]
    check(result["Success"] and all(r["Success"] for r in result["Results"]), method + " stores its records")
    return [r["GUID"] for r in result["Results"]]


def records(port, method, where):
    return call(port, method, {"Filter": where})["Records"]


def make_objects(port):
    """The objects the reads find; answers the GUIDs the checks name."""
    made = {}
    made["folder"] = added(port, "AddZEN_Folders", [{
        "HRID": "WSDL states", "FolderTypeGUID": GENERIC_FOLDER_TYPE,
        "FolderParameters": [{"HRID": "Colour", "DefaultValue": "blue"}]}])[0]
    items = []
    for hrid in ("PARENT", "CHILD"):
        items += added(port, "AddZEN_Items", [{
            "HRID": hrid, "FolderGUID": made["folder"], "ContentTypeGUID": COMPONENT_TYPE,
            "LifeCycleDefinitionGUID": LIFE_CYCLE, "RevisionNamingSchemeGUID": NUMERIC_SCHEME,
            "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"], "Description": hrid + " revision",
                           "RevisionParameters": [{"HRID": "Value", "ParameterValue": hrid + " value"}]}]}])
    made["items"] = items
    revisions = [records(port, "GetZEN_ItemRevisions", "ItemGUID = '%s'" % item)[0]["GUID"] for item in items]
    made["revisions"] = revisions
    added(port, "AddZEN_ItemLinks", [{"HRID": "Item link", "ParentItemGUID": items[0], "ChildItemGUID": items[1],
                                      "LinkParameters": [{"HRID": "Quantity", "ParameterValue": "2"}]}])
    added(port, "AddZEN_ItemRevisionLinks", [{
        "HRID": "Revision link", "ParentItemRevisionGUID": revisions[0], "ChildItemRevisionGUID": revisions[1],
        "Data": "placed", "LinkParameters": [{"HRID": "Designator", "ParameterValue": "R1"}]}])

    added(port, "AddZEN_AcquisitionPointers", [{"GUID": items[1], "HRID": "Acquired",
                                                "SourceQuarnGUID": "0000E0E0-0000-4000-8000-000000000001",
                                                "SourceGUID": items[0], "ObjectType": 1}])

    released = [s["GUID"] for s in records(port, "GetZEN_LifeCycleStates", "") if s["HRID"] == "Released"]
    check(len(released) == 1, "the shipped lifecycle has a state \"Released\"")
    made["released_state"] = released[0]
    release = ("<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo>"
               "<ItemRevisionGUID>%s</ItemRevisionGUID><SessionHandle>local</SessionHandle>"
               "<ReleaseNote>released for the WSDL reads</ReleaseNote>"
               "<UpdateItemRevision><ZEN_ItemRevision><GUID>%s</GUID><LifeCycleStateGUID>%s</LifeCycleStateGUID>"
               "</ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n"
               % (revisions[0], revisions[0], released[0]))
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Release.xml", release)
        z.writestr("Files/Docs/part.txt", "the part's data")
    answer = post(port, "/quarn/ReleaseItemRevision", "application/octet-stream", archive.getvalue())
    check(answer == b"OK", "the revision is released (%r)" % answer[:200])
    return made


def local(tag):
    return tag.rsplit("}", 1)[-1]


def text_of(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return "" if value is None else str(value)


def same(element, value, path, faults):
    """Every child element of `element` comes back in `value` (zeep's object) with its text."""
    children = list(element)
    if not children:
        if text_of(value) != (element.text or ""):
            faults.append("%s: the server wrote %r, the client answers %r" % (path, element.text, value))
        return
    if value is None:
        faults.append("%s: the server wrote %d elements, the client answers none" % (path, len(children)))
        return
    if all(local(c.tag) == "item" for c in children) and hasattr(value, "item"):
        entries = value.item or []
        if len(entries) != len(children):
            faults.append("%s: %d entries written, %d answered" % (path, len(children), len(entries)))
            return
        for i, (child, entry) in enumerate(zip(children, entries)):
            same(child, entry, "%s[%d]" % (path, i), faults)
        return
    for child in children:
        name = local(child.tag)
        try:
            member = value[name]
        except (KeyError, AttributeError, TypeError):
            faults.append("%s.%s: written by the server, unknown to the client" % (path, name))
            continue
        same(child, member, path + "." + name, faults)


def main():
    port = int(sys.argv[1])
    made = make_objects(port)

    history = zeep.plugins.HistoryPlugin()
    wsdl = os.path.join(os.path.dirname(os.path.abspath(__file__)), "QuarnObjects.wsdl")
    client = zeep.Client(wsdl, settings=zeep.Settings(strict=True), plugins=[history])
    service = client.create_service(NS + "QuarnObjectsSoap", "http://127.0.0.1:%d/quarn/?cls=soap" % port)
    header = {"APIVersion": "1.0"}

    reads = sorted(name for name in client.wsdl.bindings[NS + "QuarnObjectsSoap"]._operations
                   if name.startswith("Get"))
    # Each class twice: as a plain read writes it, and with every child list filled in.
    answered = {}
    for options in ([], ["IncludeAllChildObjects=true", "IncludeAllItemRevisions=true"]):
        for operation in reads:
            what = operation + (" with its child lists" if options else "")
            try:
                page = getattr(service, operation)(Options={"item": options} if options else None,
                                                   SessionHandle="local", _soapheaders=header)
            except Exception as fault:  # the strict client's refusal of what the server wrote
                check(False, "%s is read by the strict client: %s: %s" % (what, type(fault).__name__, fault))
            check(page.MethodResult.Success, what + " answers success")
            body = history.last_received["envelope"].find("{http://schemas.xmlsoap.org/soap/envelope/}Body")[0]
            written = body.find("Records")
            if written is None:
                written = body.find(NS + "Records")
            check(written is not None, what + " answers its records")
            faults = []
            same(written, page.Records, operation, faults)
            check(not faults, "%s: every element the server wrote is answered with its value (%d records)%s"
                  % (what, len(written), "".join("\n  " + f for f in faults[:20])))
            answered[operation] = page.Records.item if page.Records else []

    def by_guid(operation, guid):
        found = [r for r in answered.get(operation, []) if r.GUID == guid]
        check(len(found) == 1, "%s holds %s" % (operation, guid))
        return found[0]

    released = by_guid("GetZEN_ItemRevisions", made["revisions"][0])
    check(released.ReleaseDate, "the released revision has its release date")
    check(released.LifeCycleStateGUID == made["released_state"], "and its state")
    check(released.RevisionParameters and released.RevisionParameters.item[0].ParameterValue == "PARENT value",
          "and its parameters")
    check(released.StateChanges and released.StateChanges.item[0].LifeCycleStateAfterGUID == made["released_state"],
          "and its state change")
    check(released.IsVisible is not None and released.IsApplicable is not None, "and the members after them")
    item = by_guid("GetZEN_Items", made["items"][0])
    check(item.Revisions and item.Revisions.item[0].ReleaseDate == released.ReleaseDate,
          "the item's released revision within it")
    pointer = by_guid("GetZEN_AcquisitionPointers", made["items"][1])
    check(pointer.SourceGUID == made["items"][0] and pointer.ObjectType == 1, "the acquisition pointer")
    unreleased = by_guid("GetZEN_ItemRevisions", made["revisions"][1])
    check(not unreleased.ReleaseDate and unreleased.Description == "CHILD revision",
          "the revision not released has no release date")
    changes = [c for c in answered["GetZEN_LifeCycleStateChanges"] if c.ItemRevisionGUID == made["revisions"][0]]
    check(len(changes) == 1 and changes[0].LifeCycleStateAfterGUID == made["released_state"],
          "the release's state change")
    folder = by_guid("GetZEN_Folders", made["folder"])
    check(folder.FolderParameters and folder.FolderParameters.item[0].DefaultValue == "blue",
          "the folder's parameter")
    links = [l for l in answered["GetZEN_ItemLinks"] if l.ParentItemGUID == made["items"][0]]
    check(len(links) == 1 and links[0].LinkParameters.item[0].ParameterValue == "2", "the item link's parameter")
    links = [l for l in answered["GetZEN_ItemRevisionLinks"] if l.ParentItemRevisionGUID == made["revisions"][0]]
    check(len(links) == 1 and links[0].Data == "placed" and links[0].LinkParameters.item[0].ParameterValue == "R1",
          "the revision link's parameter")
    definition = by_guid("GetZEN_LifeCycleDefinitions", LIFE_CYCLE)
    check(definition.Stages and definition.Stages.item[0].States and definition.StateTransitions,
          "the lifecycle definition's stages, states and transitions")
    scheme = by_guid("GetZEN_RevisionNamingSchemes", NUMERIC_SCHEME)
    check(scheme.Levels and scheme.Levels.item[0].LevelSequence, "the naming scheme's levels")
    files = [f for f in answered["GetZEN_DataFiles"] if f.OwnerGUID == made["revisions"][0]]
    check(len(files) == 1 and files[0].Location == "Docs/part.txt", "the released data file")
    check(answered["GetZEN_ContentTypes"] and answered["GetZEN_FolderTypes"], "content types and folder types")
    # The read of data folders takes the revision whose folders it reads, as the WSDL describes
    # it: the strict client sends it, and the revision's folders come back.
    page = service.GetZEN_DataFolders(RevisionGUID=made["revisions"][0],
                                      Filter="OwnerGUID = '%s'" % made["revisions"][0],
                                      SessionHandle="local", _soapheaders=header)
    sent = [e.text for e in history.last_sent["envelope"].iter() if local(e.tag) == "RevisionGUID"]
    check(sent == [made["revisions"][0]], "the data folders' read sends its RevisionGUID (%r)" % sent)
    check(page.MethodResult.Success and page.Records and page.Records.item and
          all(f.OwnerGUID == made["revisions"][0] for f in page.Records.item),
          "and answers the released revision's data folders")
    print("ok: %d read operations" % len(reads))


if __name__ == "__main__":
    main()
