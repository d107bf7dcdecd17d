"""Drives the sign-in, the server record and the download URLs through zeep, a SOAP client
written elsewhere, from the WSDL beside this file. Exits 0 when every check holds, 1 with
the failed check otherwise.

    python3 additional_methods_client.py <address of ?cls=soap> <revision GUID> <payload size>
"""
import os
import sys

import zeep

UNKNOWN_GUID = "0000E0E0-0000-4000-8000-0000000000FF"


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)
    print("ok: " + what)


def main():
    address, revision, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    wsdl = os.path.join(os.path.dirname(os.path.abspath(__file__)), "QuarnAdditional.wsdl")
    client = zeep.Client(wsdl, settings=zeep.Settings(strict=True))
    service = client.create_service("{urn:quarn:services}QuarnAdditionalSoap", address)

    login = service.ISQuarnLogin(Username="", Password="", _soapheaders={"APIVersion": "2.0"})
    check(login.Mode == "Network", "the sign-in answers the mode")
    session = login.UserAccount.SessionID
    check(session and len(session) == 36, "the sign-in answers a session")
    check(not login.UserAccount.Password, "the answer carries no password")
    again = service.ISQuarnLogin(_soapheaders={"APIVersion": "2.0", "SessionID": session})
    check(again.UserAccount.SessionID == session, "the session is confirmed")

    header = {"APIVersion": "2.0"}
    record = service.GetZEN_QuarnRecord(SessionHandle=session, _soapheaders=header)
    check(record.MethodResult.Success, "the server record is read")
    check(record.Quarn.VersionId == "JXRQuarn-1.0.1", "with its version")
    check(record.Quarn.Parameters.endswith("|VarnoltPCBServicesSupport=True"), "and its flags")

    urls = service.GetZEN_ItemRevisionDownloadURLs(ItemRevisionGUIDList={"item": [revision, UNKNOWN_GUID]},
                                                   SessionHandle=session, _soapheaders=header)
    check(not urls.Success, "one unknown revision fails the call")
    entries = urls.Results.item
    check(len(entries) == 2, "two entries")
    check(entries[0].Success and entries[0].Size == size, "the payload's size")
    check(entries[0].URL.endswith("/quarn/DownloadRevision?SessionID=%s&RevisionGUID=%s" % (session, revision)),
          "the revision's URL")
    check(entries[1].Message == "Invalid item revision.", "the unknown revision's message")


if __name__ == "__main__":
    main()
