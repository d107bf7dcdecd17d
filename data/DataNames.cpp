#include "data/DataNames.h"

#include <algorithm>
#include <climits>
#include <string>

#include "base/MultipartSplitter.h"
#include "base/SystemExt.h"
#include "base/Winux.h"

namespace quarn {

TGUIDList* GetListByClass(TSortedGUIDLists& ALists, TZEN_Class AClass) { return ALists.ListByClass(AClass); }

void RegisterDataSource(const std::string& DBType, TDataSourceClass DataSourceClass) {
  AddDataSourceKind(DBType, DataSourceClass);
}

void UpdateSQLDBMonitorSettings(bool Enabled, const TStringList& OptList) {
  SQLDBMonitor().Configure(Enabled, OptList);
}

void FreeListWithObjects(ZEN_ObjectList*& AList) {
  if (!AList) return;
  AList->FreeOnClear = true;
  delete AList;
  AList = nullptr;
}

int64_t FindNextOccurrenceOfString(std::string_view ASearchString, TMemoryStream& AStream) {
  const std::string_view body = AStream.View();
  const size_t from = static_cast<size_t>(std::clamp<int64_t>(AStream.GetPosition(), 0, static_cast<int64_t>(body.size())));
  const size_t at = TMultipartSplitter::FindBoundary(body, ASearchString, from);
  if (at == std::string_view::npos) {
    AStream.SetPosition(static_cast<int64_t>(body.size()));
    return -1;
  }
  AStream.SetPosition(static_cast<int64_t>(at + ASearchString.size()));
  return static_cast<int64_t>(at);
}

bool GetNextSection(TMemoryStream& AHttpRequestData, TMemoryStream& ASection, std::string_view ABoundary) {
  const std::string_view body = AHttpRequestData.View();
  const int64_t from = std::clamp<int64_t>(AHttpRequestData.GetPosition(), 0, static_cast<int64_t>(body.size()));
  AHttpRequestData.SetPosition(static_cast<int64_t>(body.size()));
  if (ABoundary.size() < 3) return false;  // no boundary the grammar knows
  // The bytes between the next boundary and the one after it, whole: the first section of
  // what follows, not split.
  TMultipartLimits limits;
  limits.MaxSections = INT32_MAX;
  limits.MaxFieldSize = body.size();
  limits.SplitHeaders = false;
  TMultipartSplitter splitter{std::string(ABoundary), limits};
  bool found = false;
  std::string section;
  int64_t end = 0;
  splitter.OnSection = [&](TMultipartSection& AFound) {
    found = true;
    section.swap(AFound.Body);
    end = from + AFound.End;
    splitter.Stop();
  };
  splitter.Write(body.data() + from, static_cast<int64_t>(body.size()) - from);
  splitter.Finish();
  if (!found) return false;
  if (section.empty()) {
    // Two boundaries back to back hold no section: the search goes on after the second.
    AHttpRequestData.SetPosition(end + static_cast<int64_t>(ABoundary.size()));
    return false;
  }
  ASection.Clear();
  ASection.Write(section.data(), static_cast<int64_t>(section.size()));
  ASection.SetPosition(0);
  // The boundary that closed the section opens the next.
  AHttpRequestData.SetPosition(end);
  return true;
}

void SplitSectionIntoHeaderAndBody(TMemoryStream& AStream, TMemoryStream& AHeader, TMemoryStream& ABody) {
  AHeader.Clear();
  ABody.Clear();
  const std::string_view section = AStream.View();
  // The section between two boundaries that it does not hold, read by the multipart reader.
  std::string boundary;
  do boundary = "--" + CreateGUIDString();
  while (section.find(boundary) != std::string_view::npos);
  TMultipartLimits limits;
  limits.MaxSections = 2;
  limits.MaxHeaderSize = section.size() + 1;
  TMultipartSplitter reader(boundary, limits);
  reader.OnBodyTarget = [&ABody](const TMultipartSection&) -> TStream* { return &ABody; };
  reader.OnSection = [&AHeader](TMultipartSection& ASection) {
    AHeader.Write(ASection.Header.data(), static_cast<int64_t>(ASection.Header.size()));
  };
  reader.Write(boundary.data(), static_cast<int64_t>(boundary.size()));
  reader.Write(section.data(), static_cast<int64_t>(section.size()));
  reader.Write(boundary.data(), static_cast<int64_t>(boundary.size()));
  reader.Finish();
  // Without the blank line the reader gives no section: nothing of the body counts.
  if (AHeader.GetSize() == 0) ABody.Clear();
  AHeader.SetPosition(0);
  ABody.SetPosition(0);
}

void ReceiveUploadISAPI(TAbstractUploadServer& AServer, TStream& DataStream) { AServer.FetchData(DataStream); }

}  // namespace quarn
