// Operations of the data layer that the object model names and that nothing in the product
// calls under that name: each is a thin call of the one implementation.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/Classes.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemServerFileUpload.h"
#include "data/zen_DataSource.h"
#include "data/zen_Objects.h"

namespace quarn {

// The GUID list of this very class in the collection, made when missing
// (TSortedGUIDLists::ListByClass).
TGUIDList* GetListByClass(TSortedGUIDLists& ALists, TZEN_Class AClass);

// AddDataSourceKind: the class under the kind name; a name registered again
// (ignoring case) takes the new class.
void RegisterDataSource(const std::string& DBType, TDataSourceClass DataSourceClass);

// The process-wide SQL monitor configured from the options (TDBMonitor::Configure).
void UpdateSQLDBMonitorSettings(bool Enabled, const TStringList& OptList);

// Frees every object of a list of hits, each once, then the list, and clears the reference;
// nothing for none (a search's hit lists own their objects: their end frees them).
void FreeListWithObjects(ZEN_ObjectList*& AList);

// The upload handlers' multipart steps on a body held in memory, each a thin call of the one
// multipart reader (TMultipartSplitter, base/MultipartSplitter.h), which the handlers use on
// a body as it arrives.
//
// The offset of the next occurrence of ASearchString at or after AStream's position, or -1
// (TMultipartSplitter::FindBoundary); the position moves past the occurrence (to the end when
// there is none).
int64_t FindNextOccurrenceOfString(std::string_view ASearchString, TMemoryStream& AStream);
// The bytes between the next boundary (ABoundary: "--" and the content type's boundary) and
// the one after it, into ASection (the reader's first section, not split); AHttpRequestData
// is left at that second boundary, which opens the next section. False when no such pair
// follows (or ABoundary is shorter than the grammar's three characters).
bool GetNextSection(TMemoryStream& AHttpRequestData, TMemoryStream& ASection, std::string_view ABoundary);
// A section split as TMultipartSplitter splits one: AHeader up to and including the first
// CR LF CR LF, ABody the rest less one final CR LF (when longer than one byte); both empty
// without the blank line.
void SplitSectionIntoHeaderAndBody(TMemoryStream& AStream, TMemoryStream& AHeader, TMemoryStream& ABody);
// The whole body of the handler's request into DataStream (FetchData).
void ReceiveUploadISAPI(TAbstractUploadServer& AServer, TStream& DataStream);

}  // namespace quarn
