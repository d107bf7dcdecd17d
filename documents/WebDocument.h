// The SQL statements of a document's data bands.
//
// TBandSQLBuilder builds the statement of the detail band (the document's rows, ordered by
// its groups) and of each group footer (the group's aggregates and counts) from the
// catalog's description of the document's data source: a query (its SQL wrapped as a derived
// table), a table, or a table with relationship fields (joined to the related tables, the
// related label put after the key with the engine's own concatenation).
//
// The filter of the request ("SQLFilter") never reaches a statement as written: it must
// pass the filter whitelist (ValidateClientFilter) over the data source's catalog columns,
// its literals are quoted for the engine, and it goes into the statement in parentheses, as
// WHERE before GROUP BY and ORDER BY, so that detail rows, group counts and aggregates are
// read from the same rows. A refused filter raises EDocumentFilterError with the whitelist's
// message. A linked sub-document's statements also keep only the rows of the master row
// (its link column equal to the parameter "MasterField"). The order is always the outermost clause (an engine may drop the order of a
// derived table).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/SystemExt.h"
#include "documents/SystemColors.h"

namespace quarn {

class TAnyDBRecordset;
class TCatalog;
class TDatabaseServiceConnector;
class TFilterColumns;
class THttpRequest;
class TStringList;
class TTableData;
class TWebDocumentData;

// A request filter that the whitelist refused; the message is the whitelist's.
QUARN_EXCEPTION_CLASS(EDocumentFilterError, Exception);

class TBandSQLBuilder {
 public:
  const TCatalog* Catalog = nullptr;              // nullptr: the process's catalog
  TWebDocumentData* DocData = nullptr;            // the document's catalog entry, or nullptr
  TDatabaseServiceConnector* Connector = nullptr;  // the document's database connector
  std::string DataSource;                          // catalog name of a query or table
  std::string SQLFilter;                           // the request's filter, as the client wrote it
  // Whether the document has a band of that type (group footers read only then).
  std::function<bool(TBandType)> BandFiled;
  // A sub-document's link field (a field of the data source): its rows are those whose
  // field equals the parameter "MasterField", which the generator sets from the master
  // document's current row. Empty for documents that are not linked.
  std::string MasterLinkField;

  // The statement of a band; empty when the band reads nothing (see the file comment).
  // Raises EDocumentFilterError for a refused filter.
  std::string GetBandSQL(TBandType ABandType) const;

  // The derived table or table name the statements read from; empty when the data source
  // is neither a query nor a table of the catalog.
  std::string DerivedTable() const;
  // The filter as it goes into statements ("(" condition ")"), empty for none. Raises
  // EDocumentFilterError when it is refused.
  std::string ValidatedFilter() const;
  // The columns and qualifiers a filter may name for this data source.
  void FilterColumns(TFilterColumns& AColumns) const;

 private:
  const TCatalog& GetCatalog() const;
  std::string Q(const std::string& AName) const;
  std::string Concat(const std::string& A, const std::string& B) const;  // A ':' B
  std::string GroupOrderList(TBandType AFrom, TBandType ATo) const;
};

// How many records a page of a document shows, as the record navigator needs it. Without a
// record set: offset + page size + 1. Counted exactly (`AExactly`, always for a page size of
// -1): every record read to the end, since some engines count only the rows read so far.
// Otherwise from the offset upwards, stopping at the end or past offset + page size (so at
// most offset + page size + 1: enough to know whether a further page exists). A failure of
// the record set raises: the caller answers it as the document's error, never as a count.
int64_t CountDocumentRecords(TAnyDBRecordset* ARecordSet, int32_t AStartingOffset, int32_t APageSize, bool AExactly);

// The instance name a request may give a document ("ins"): it begins every HTML identifier
// of the document, so only an identifier is taken (a letter or "_", then letters, digits and
// "_", at most 64 characters).
bool IsValidInstanceName(std::string_view AName);

// "StartingOffset" of the last page: the generator turns it into the last page's first
// record once the detail records are open.
inline constexpr int32_t kLastPageOffset = -1000;

// What a request sets of a document over its defaults and its template's values.
struct TDocumentRequestSettings {
  std::string SQLFilter;
  int32_t StartingOffset = 0;
  int32_t PageSize = -1;  // -1: no paging
  std::string InstanceName;
};
// A request a document cannot be made for (answered with status 400).
QUARN_EXCEPTION_CLASS(EDocumentRequestError, Exception);
// `ASettings` holds the template's values. URL parameters "SQLFilter" (even empty),
// "StartingOffset" (not a number: 0; negative: 0, except the last page's -1000) and
// "PageSize" (not a number: -1) win; else the
// defaults' entries of those names when not empty. The instance name is "ins", else the
// document's name; an "ins" that is no identifier raises EDocumentRequestError. `ARequest`
// may be nullptr (a document without a request).
void ApplyDocumentRequest(TDocumentRequestSettings& ASettings, const THttpRequest* ARequest,
                          const TStringList& ADefaults, std::string_view ADocumentName);
// The catalog document's parameters as name=value lines of `ADefaults` (replacing them).
void SetupDefaultParameters(const TWebDocumentData* ADocData, TStringList& ADefaults);
// Binds every parameter of the record set: the URL parameter of that name, else the
// default of that name, else empty; never left unbound. Values travel as bound parameters,
// never as SQL text.
void BindDocumentParameters(TAnyDBRecordset& ARecordSet, const THttpRequest* ARequest, const TStringList& ADefaults);

// Trailing blanks and control characters removed, then one final ",".
std::string TrimTrailingComma(std::string_view AText);

}  // namespace quarn
