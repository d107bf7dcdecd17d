/* Quarn store schema for Firebird 3: the tables and views of the object adapters. */
/* Run statement by statement: one-line comments only, every statement ends with ";" on its last line. */
/* Booleans are stored as the text 1 or 0, string lists as one text joined by "|". */

CREATE TABLE ZEN_Quarn (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  Description VARCHAR(2000),
  VersionId VARCHAR(100),
  Parameters BLOB SUB_TYPE TEXT,
  EventChannel VARCHAR(255),
  CONSTRAINT PK_Quarn PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_Language (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  Description VARCHAR(2000),
  CONSTRAINT PK_Language PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ContentType (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  Description VARCHAR(2000),
  CONSTRAINT PK_ContentType PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_FolderType (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  Description VARCHAR(2000),
  CONSTRAINT PK_FolderType PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ItemRevisionLink (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ChildItemRevisionGUID VARCHAR(36),
  ChildQuarnGUID VARCHAR(36),
  ParentItemRevisionGUID VARCHAR(36),
  ParentQuarnGUID VARCHAR(36),
  Data BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_ItemRevisionLink PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ItemRevisionLinkParameter (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ParameterValue VARCHAR(2000),
  ItemRevisionLinkGUID VARCHAR(36),
  CONSTRAINT PK_ItemRevisionLinkParameter PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ItemLink (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ChildItemGUID VARCHAR(36),
  ChildQuarnGUID VARCHAR(36),
  ParentItemGUID VARCHAR(36),
  ParentQuarnGUID VARCHAR(36),
  CONSTRAINT PK_ItemLink PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ItemLinkParameter (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ParameterValue VARCHAR(2000),
  ItemLinkGUID VARCHAR(36),
  CONSTRAINT PK_ItemLinkParameter PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_OperationParameter (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  OperationGUID VARCHAR(36),
  ParameterValue VARCHAR(2000),
  CONSTRAINT PK_OperationParameter PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_Operation (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  Description VARCHAR(2000),
  SharedName VARCHAR(255),
  ParentOperationGUID VARCHAR(36),
  Attributes INTEGER,
  CONSTRAINT PK_Operation PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_FolderParameter (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  FolderGUID VARCHAR(36),
  DefaultValue VARCHAR(2000),
  CONSTRAINT PK_FolderParameter PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_Folder (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  SharingControl INTEGER,
  Description VARCHAR(2000),
  SharedName VARCHAR(255),
  FolderTypeGUID VARCHAR(36),
  ParentFolderGUID VARCHAR(36),
  Attributes INTEGER,
  CONSTRAINT PK_Folder PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_Item (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  SharingControl INTEGER,
  LifeCycleDefinitionGUID VARCHAR(36),
  RevisionNamingSchemeGUID VARCHAR(36),
  ContentTypeGUID VARCHAR(36),
  Description VARCHAR(2000),
  FolderGUID VARCHAR(36),
  CONSTRAINT PK_Item PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ItemRevision (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  SharingControl INTEGER,
  RevisionId VARCHAR(100),
  ItemGUID VARCHAR(36),
  RevisionIdLevels VARCHAR(1000),
  RevisionIdSeparators VARCHAR(1000),
  AncestorItemRevisionGUID VARCHAR(36),
  Description VARCHAR(2000),
  Comment VARCHAR(2000),
  LifeCycleStateGUID VARCHAR(36),
  ReleaseDate TIMESTAMP,
  IsPayloadShared VARCHAR(5),
  CONSTRAINT PK_ItemRevision PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_Component (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  SharingControl INTEGER,
  RawData BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_Component PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ItemRevisionParameter (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ItemRevisionGUID VARCHAR(36),
  ParameterValue VARCHAR(2000),
  CONSTRAINT PK_ItemRevisionParameter PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_LifeCycleStateTransition (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  LifeCycleDefinitionGUID VARCHAR(36),
  MenuTextFormat VARCHAR(255),
  LifeCycleStateBeforeGUID VARCHAR(36),
  LifeCycleStateAfterGUID VARCHAR(36),
  TransitionIndex INTEGER,
  PermissionType INTEGER,
  CONSTRAINT PK_LifeCycleStateTransition PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_LifeCycleState (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  LifeCycleDefinitionGUID VARCHAR(36),
  Description VARCHAR(2000),
  StateIndex INTEGER,
  LifeCycleStageGUID VARCHAR(36),
  IsInitialState VARCHAR(5),
  Color VARCHAR(100),
  TextColor VARCHAR(100),
  IsVisible VARCHAR(5),
  IsApplicable VARCHAR(5),
  CONSTRAINT PK_LifeCycleState PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ContentTypeLink (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ObjectGUID VARCHAR(36),
  ContentTypeGUID VARCHAR(36),
  CONSTRAINT PK_ContentTypeLink PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_LifeCycleStage (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  LifeCycleDefinitionGUID VARCHAR(36),
  StageIndex INTEGER,
  CONSTRAINT PK_LifeCycleStage PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_LifeCycleDefinition (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  LifeCycleManagement VARCHAR(255),
  LinkToRevisionScheme VARCHAR(5),
  ControlPerContentType VARCHAR(5),
  CONSTRAINT PK_LifeCycleDefinition PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_LifeCycleStateChange (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ItemRevisionGUID VARCHAR(36),
  LifeCycleStateTransitionGUID VARCHAR(36),
  LifeCycleStateAfterGUID VARCHAR(36),
  Note VARCHAR(2000),
  CONSTRAINT PK_LifeCycleStateChange PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_RevisionNamingScheme (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ItemRevisionSeparator VARCHAR(100),
  ControlPerContentType VARCHAR(5),
  CONSTRAINT PK_RevisionNamingScheme PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_RevisionNameLevel (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  RevisionNamingSchemeGUID VARCHAR(36),
  LevelIndex INTEGER,
  LevelSequence VARCHAR(1000),
  LevelSeparator VARCHAR(100),
  MinimumWidth INTEGER,
  CONSTRAINT PK_RevisionNameLevel PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_DataFile (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  OwnerGUID VARCHAR(36),
  Hash VARCHAR(100),
  Location VARCHAR(1000),
  DataFolderGUID VARCHAR(36),
  CONSTRAINT PK_DataFile PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_DataFolder (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  OwnerGUID VARCHAR(36),
  ParentDataFolderGUID VARCHAR(36),
  Location VARCHAR(1000),
  CONSTRAINT PK_DataFolder PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_AsyncScriptTask (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  Status INTEGER,
  ScriptResult BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_AsyncScriptTask PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_ParameterMetadata (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  ParameterHRID VARCHAR(255),
  ParameterUserFriendlyName VARCHAR(255),
  ParameterFlags VARCHAR(255),
  ParameterRank INTEGER,
  ParameterMetadata BLOB SUB_TYPE TEXT,
  ScopeGUID VARCHAR(36),
  CONSTRAINT PK_ParameterMetadata PRIMARY KEY (GUID)
);

CREATE TABLE ZEN_AcquisitionPointer (
  GUID VARCHAR(36) NOT NULL,
  HRID VARCHAR(255),
  CreatedAt TIMESTAMP,
  CreatedByGUID VARCHAR(36),
  LastModifiedAt TIMESTAMP,
  LastModifiedByGUID VARCHAR(36),
  SourceQuarn VARCHAR(36),
  SourceGUID VARCHAR(36),
  ObjectType INTEGER,
  CONSTRAINT PK_AcquisitionPointer PRIMARY KEY (GUID)
);

/* The access-control cache: filled by the security service, only read here. */
/* TrusteeType: the trustee's kind as the security service counts it (0 is everybody). */
CREATE TABLE ACLDATA (
  ObjectGUID VARCHAR(36) NOT NULL,
  TrusteeGUID VARCHAR(100) NOT NULL,
  TrusteeType INTEGER DEFAULT 1 NOT NULL,
  AccessRights INTEGER NOT NULL
);

CREATE INDEX IX_ACLDATA_Trustee ON ACLDATA (TrusteeGUID, ObjectGUID);
CREATE INDEX IX_ACLDATA_Object ON ACLDATA (ObjectGUID);

/* Lookups of the reads: the owner test of access-controlled reads and the child lists. */
CREATE INDEX IX_Operation_Creator ON ZEN_Operation (CreatedByGUID);
CREATE INDEX IX_Operation_ParentOperation ON ZEN_Operation (ParentOperationGUID);
CREATE INDEX IX_OperationParameter_Operation ON ZEN_OperationParameter (OperationGUID);
CREATE INDEX IX_Folder_Creator ON ZEN_Folder (CreatedByGUID);
CREATE INDEX IX_Folder_ParentFolder ON ZEN_Folder (ParentFolderGUID);
/* The test that a folder's HRID is unique under its parent. */
CREATE INDEX IX_Folder_ParentFolderHRID ON ZEN_Folder (ParentFolderGUID, HRID);
CREATE INDEX IX_FolderParameter_Folder ON ZEN_FolderParameter (FolderGUID);
CREATE INDEX IX_Item_Creator ON ZEN_Item (CreatedByGUID);
CREATE INDEX IX_Item_Folder ON ZEN_Item (FolderGUID);
CREATE INDEX IX_ItemRevision_Creator ON ZEN_ItemRevision (CreatedByGUID);
CREATE INDEX IX_ItemRevision_Item ON ZEN_ItemRevision (ItemGUID);
CREATE INDEX IX_Component_Creator ON ZEN_Component (CreatedByGUID);
CREATE INDEX IX_ItemRevParam_ItemRev ON ZEN_ItemRevisionParameter (ItemRevisionGUID);
CREATE INDEX IX_ItemRevLink_ParentItemRev ON ZEN_ItemRevisionLink (ParentItemRevisionGUID);
CREATE INDEX IX_ItemRevLink_ChildItemRev ON ZEN_ItemRevisionLink (ChildItemRevisionGUID);
CREATE INDEX IX_ItemRevLinkParam_ItemRevLink ON ZEN_ItemRevisionLinkParameter (ItemRevisionLinkGUID);
CREATE INDEX IX_ItemLink_ParentItem ON ZEN_ItemLink (ParentItemGUID);
CREATE INDEX IX_ItemLink_ChildItem ON ZEN_ItemLink (ChildItemGUID);
CREATE INDEX IX_ItemLinkParameter_ItemLink ON ZEN_ItemLinkParameter (ItemLinkGUID);
CREATE INDEX IX_LCStateTransition_LCDef ON ZEN_LifeCycleStateTransition (LifeCycleDefinitionGUID);
CREATE INDEX IX_LCState_LCDef ON ZEN_LifeCycleState (LifeCycleDefinitionGUID);
CREATE INDEX IX_LCStage_LCDef ON ZEN_LifeCycleStage (LifeCycleDefinitionGUID);
CREATE INDEX IX_LifeCycleDefinition_Creator ON ZEN_LifeCycleDefinition (CreatedByGUID);
CREATE INDEX IX_LCStateChange_ItemRev ON ZEN_LifeCycleStateChange (ItemRevisionGUID);
CREATE INDEX IX_ContentTypeLink_Object ON ZEN_ContentTypeLink (ObjectGUID);
CREATE INDEX IX_RevisionNamingScheme_Creator ON ZEN_RevisionNamingScheme (CreatedByGUID);
CREATE INDEX IX_RevNameLevel_RevNamingScheme ON ZEN_RevisionNameLevel (RevisionNamingSchemeGUID);
CREATE INDEX IX_DataFile_DataFolder ON ZEN_DataFile (DataFolderGUID);
CREATE INDEX IX_DataFolder_Creator ON ZEN_DataFolder (CreatedByGUID);
CREATE INDEX IX_DataFolder_ParentDataFolder ON ZEN_DataFolder (ParentDataFolderGUID);
CREATE INDEX IX_AcquisitionPointer_Source ON ZEN_AcquisitionPointer (SourceGUID);

/* The uniqueness rules of the adds and updates (their unique keys) and the indexes of the */
/* look-ups that no key above serves are not made here: the server adds them to the new store */
/* right after this script, from the store's schema table, as it does to an older store at start. */

/* Views: each supplies every column its adapter reads, and no AccessRights or IsShared column. */
/* They read other tables through subqueries, so that reads can be driven from the access-control table. */
CREATE VIEW ZEN_ItemRevisionEx (GUID, HRID, CreatedAt, CreatedByGUID, LastModifiedAt, LastModifiedByGUID, SharingControl, RevisionId, ItemGUID, RevisionIdLevels, RevisionIdSeparators, AncestorItemRevisionGUID, Description, Comment, LifeCycleStateGUID, ReleaseDate, IsPayloadShared, ItemHRID, ItemDescription, ContentTypeGUID, FolderGUID, SOURCEQUARN, SOURCEGUID, IsVisible, IsApplicable) AS
  SELECT R.GUID, R.HRID, R.CreatedAt, R.CreatedByGUID, R.LastModifiedAt, R.LastModifiedByGUID, R.SharingControl,
  R.RevisionId, R.ItemGUID, R.RevisionIdLevels, R.RevisionIdSeparators, R.AncestorItemRevisionGUID, R.Description,
  R.Comment, R.LifeCycleStateGUID, R.ReleaseDate, R.IsPayloadShared,
  (SELECT I.HRID FROM ZEN_Item I WHERE I.GUID = R.ItemGUID),
  (SELECT I.Description FROM ZEN_Item I WHERE I.GUID = R.ItemGUID),
  (SELECT I.ContentTypeGUID FROM ZEN_Item I WHERE I.GUID = R.ItemGUID),
  (SELECT I.FolderGUID FROM ZEN_Item I WHERE I.GUID = R.ItemGUID),
  (SELECT P.SourceQuarn FROM ZEN_AcquisitionPointer P WHERE P.GUID = R.GUID),
  (SELECT P.SourceGUID FROM ZEN_AcquisitionPointer P WHERE P.GUID = R.GUID),
  COALESCE((SELECT S.IsVisible FROM ZEN_LifeCycleState S WHERE S.GUID = R.LifeCycleStateGUID), '1'),
  COALESCE((SELECT S.IsApplicable FROM ZEN_LifeCycleState S WHERE S.GUID = R.LifeCycleStateGUID), '1')
  FROM ZEN_ItemRevision R;

CREATE VIEW ZEN_ComponentExt (GUID, HRID, CreatedAt, CreatedByGUID, LastModifiedAt, LastModifiedByGUID, SharingControl, RawData, LifeCycleStateGUID) AS
  SELECT C.GUID, C.HRID, C.CreatedAt, C.CreatedByGUID, C.LastModifiedAt, C.LastModifiedByGUID, C.SharingControl,
  C.RawData, (SELECT R.LifeCycleStateGUID FROM ZEN_ItemRevision R WHERE R.GUID = C.GUID)
  FROM ZEN_Component C;

CREATE VIEW ZEN_ItemInfo (GUID, HRID, CreatedAt, CreatedByGUID, LastModifiedAt, LastModifiedByGUID, SharingControl, Description, FolderGUID, LifeCycleDefinitionGUID, RevisionNamingSchemeGUID, ContentTypeGUID, RevComment, RevDescription, RevLastModifiedAt) AS
  SELECT I.GUID, I.HRID, I.CreatedAt, I.CreatedByGUID, I.LastModifiedAt, I.LastModifiedByGUID, I.SharingControl,
  I.Description, I.FolderGUID, I.LifeCycleDefinitionGUID, I.RevisionNamingSchemeGUID, I.ContentTypeGUID,
  (SELECT FIRST 1 R2.Comment FROM ZEN_ItemRevision R2 WHERE R2.ItemGUID = I.GUID ORDER BY R2.LastModifiedAt DESC, R2.GUID DESC),
  (SELECT FIRST 1 R2.Description FROM ZEN_ItemRevision R2 WHERE R2.ItemGUID = I.GUID ORDER BY R2.LastModifiedAt DESC, R2.GUID DESC),
  (SELECT FIRST 1 R2.LastModifiedAt FROM ZEN_ItemRevision R2 WHERE R2.ItemGUID = I.GUID ORDER BY R2.LastModifiedAt DESC, R2.GUID DESC)
  FROM ZEN_Item I;
