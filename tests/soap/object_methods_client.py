"""Drives the object web methods through zeep, a SOAP client written elsewhere, from the
WSDL beside this file: a folder's round trip (add, read, update, delete) and a paging loop
over the content types. Exits 0 when every check holds, 1 with the failed check otherwise.

    python3 object_methods_client.py <address of ?cls=soap> <expected content types>
"""
import os
import sys

import zeep

GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)
    print("ok: " + what)


def main():
    address, expected_types = sys.argv[1], int(sys.argv[2])
    wsdl = os.path.join(os.path.dirname(os.path.abspath(__file__)), "QuarnObjects.wsdl")
    client = zeep.Client(wsdl, settings=zeep.Settings(strict=True))
    service = client.create_service("{urn:quarn:services}QuarnObjectsSoap", address)
    header = {"APIVersion": "1.0"}

    added = service.AddZEN_Folders(Records={"item": [{"HRID": "Zeep folder", "FolderTypeGUID": GENERIC_FOLDER_TYPE}]},
                                   SessionHandle="local", _soapheaders=header)
    check(added.Success, "the folder is added")
    guid = added.Results.item[0].GUID
    check(len(guid) == 36, "the added folder has a GUID")

    got = service.GetZEN_Folders(Filter="GUID = '%s'" % guid, SessionHandle="local", _soapheaders=header)
    check(got.MethodResult.Success and len(got.Records.item) == 1, "the folder is read back")
    check(got.Records.item[0].HRID == "Zeep folder", "with its HRID")

    updated = service.UpdateZEN_Folders(Records={"item": [{"GUID": guid, "HRID": "Zeep folder",
                                                           "Description": "updated by zeep",
                                                           "FolderTypeGUID": GENERIC_FOLDER_TYPE}]},
                                        SessionHandle="local", _soapheaders=header)
    check(updated.Success, "the folder is updated")
    got = service.GetZEN_Folders(Filter="GUID = '%s'" % guid, SessionHandle="local", _soapheaders=header)
    check(got.Records.item[0].Description == "updated by zeep", "the update is stored")

    deleted = service.DeleteZEN_Folders(GUIDList={"item": [guid]}, SessionHandle="local", _soapheaders=header)
    check(deleted.Success, "the folder is deleted")
    got = service.GetZEN_Folders(Filter="GUID = '%s'" % guid, SessionHandle="local", _soapheaders=header)
    check(got.MethodResult.Success and not got.Records, "the folder is gone")

    # Every content type, page by page: the cursor each answer names, until no more data.
    seen, cursor, pages = set(), "", 0
    while pages < 100:
        page = service.GetZEN_ContentTypes(InputCursor=cursor, SessionHandle="local", _soapheaders=header)
        pages += 1
        check(page.MethodResult.Success, "page %d is read" % pages)
        for record in (page.Records.item if page.Records else []):
            seen.add(record.GUID)
        if not page.MethodResult.MoreDataAvailable:
            break
        check(len(page.Records.item) == 500, "a page with more after it is full")
        cursor = page.MethodResult.OutputCursor
    check(len(seen) == expected_types, "%d content types in %d pages (%d expected)" % (len(seen), pages, expected_types))
    check(pages == (expected_types // 500) + 1, "the pages the count asks for")


if __name__ == "__main__":
    main()
