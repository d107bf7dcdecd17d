/* Quarn store schema upgrades for MySQL and MariaDB. */
/* Each schema version's changes follow its marker; a store is upgraded with what follows */
/* the first marker newer than its version. One-line comments only, every statement ends */
/* with ";" on its last line. */

[Version 1.0]
/* The first schema version: nothing to change. */

[Version 1.0.1]
/* The access-control cache keeps each trustee's kind; rows of everybody's trustee become kind 0. */
ALTER TABLE ZEN_ACLCache ADD COLUMN TrusteeType INT NOT NULL DEFAULT 1;
UPDATE ZEN_ACLCache SET TrusteeType = 0 WHERE TrusteeGUID = '044927FF-D489-11E1-A429-385E32E0CE67';
/* The test that a folder's HRID is unique under its parent reads an index. */
CREATE INDEX IX_Folder_ParentFolderHRID ON ZEN_Folder (ParentFolderGUID, HRID);
