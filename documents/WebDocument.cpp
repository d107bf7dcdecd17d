/*
 * Turns a document request into paging and filter settings and builds the SQL that reads the
 * document's data. URL parameters win over the document's defaults, both when the settings are
 * filled and when values are bound to the recordset. For each band the builder takes the data
 * source as a table expression, adds the checked client filter and the master link as conditions,
 * and then sorts the detail rows or totals them by group. Client text enters a statement only as
 * the condition the filter check gives back. Records are counted just far enough to tell whether
 * another page follows.
 */
#include "documents/WebDocument.h"

#include <cctype>
#include <exception>
#include <string>

#include "data/SQLParser.h"
#include "data/SystemDatabase.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"

namespace quarn {

namespace {

constexpr int cFirstFooter = btGroupFooter0;  // 14: a footer's type minus this is its level

// A group may exist without an expression. It then takes no part in sorting or grouping, so the
// loops over the levels skip it.
bool UsedGroup(const TDocumentGroup* AGroup) { return AGroup && !AGroup->Expression.empty(); }

// A name the whitelist can take as a column or qualifier.
bool IsPlainIdentifier(std::string_view AName) {
  if (AName.empty()) return false;
  // The cast is needed because the character functions are undefined for negative values, which a
  // plain char can hold.
  if (!(std::isalpha(static_cast<unsigned char>(AName.front())) || AName.front() == '_')) return false;
  for (char c : AName)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

// The lists here are built with ", " after each item, and this takes off the last one: "A, B, "
// becomes "A, B". Only one comma goes, and an empty text stays empty.
std::string TrimTrailingComma(std::string_view AText) {
  size_t end = AText.size();
  while (end > 0 && static_cast<unsigned char>(AText[end - 1]) <= ' ') --end;
  if (end > 0 && AText[end - 1] == ',') --end;
  return std::string(AText.substr(0, end));
}

// Unless an exact count is wanted, this stops one record past the page. With offset 20 and page
// size 10 the limit is 30, so a result of 31 means that more follow and 25 means that the data
// ends on this page. The recordset is left where the counting stopped.
int64_t CountDocumentRecords(TAnyDBRecordset* ARecordSet, int32_t AStartingOffset, int32_t APageSize, bool AExactly) {
  const int64_t offset = AStartingOffset < 0 ? 0 : AStartingOffset;
  // Without a recordset the answer is the same as for a full page with more to come.
  if (!ARecordSet) return offset + APageSize + 1;
  int64_t count = 0;
  ARecordSet->First();
  // A negative page size means no paging, so there is no limit to stop at and all records are
  // counted.
  if (AExactly || APageSize < 0) {
    for (; !ARecordSet->Eof(); ARecordSet->Next()) ++count;
    return count;
  }
  if (offset > 0) ARecordSet->MoveBy(static_cast<int>(offset));
  count = offset;
  const int64_t limit = offset + APageSize;
  while (!ARecordSet->Eof() && count <= limit) {
    ++count;
    ARecordSet->Next();
  }
  return count;
}

bool IsValidInstanceName(std::string_view AName) { return AName.size() <= 64 && IsPlainIdentifier(AName); }

// Each setting comes from the URL, else from a non-empty default, else it keeps the value the
// caller put in. Only InstanceName is always replaced.
void ApplyDocumentRequest(TDocumentRequestSettings& ASettings, const THttpRequest* ARequest,
                          const TStringList& ADefaults, std::string_view ADocumentName) {
  const TURLParameter* filter = ARequest ? ARequest->GetURLParameterByName("SQLFilter") : nullptr;
  const TURLParameter* offset = ARequest ? ARequest->GetURLParameterByName("StartingOffset") : nullptr;
  const TURLParameter* size = ARequest ? ARequest->GetURLParameterByName("PageSize") : nullptr;
  ASettings.InstanceName = ARequest ? ARequest->GetURLParameterValue("ins") : std::string();
  // Being present is what counts, not having a value: an empty SQLFilter in the URL switches off
  // the default filter.
  if (filter) {
    ASettings.SQLFilter = filter->Value;
  } else if (const std::string d = ADefaults.Values("SQLFilter"); !d.empty()) {
    ASettings.SQLFilter = d;
  }
  if (offset) {
    ASettings.StartingOffset = StrToIntDef(offset->Value, 0);
  } else if (const std::string d = ADefaults.Values("StartingOffset"); !d.empty()) {
    ASettings.StartingOffset = StrToIntDef(d, 0);
  }
  if (size) {
    // Text that is no number gives -1, no paging, while a bad offset gives 0, the start.
    ASettings.PageSize = StrToIntDef(size->Value, -1);
  } else if (const std::string d = ADefaults.Values("PageSize"); !d.empty()) {
    ASettings.PageSize = StrToIntDef(d, -1);
  }
  // -1000 asks for the last page: the generator works it out once the records are open.
  if (ASettings.StartingOffset < 0 && ASettings.StartingOffset != kLastPageOffset) ASettings.StartingOffset = 0;
  if (ASettings.PageSize < -1) ASettings.PageSize = -1;
  if (ASettings.InstanceName.empty()) {
    ASettings.InstanceName = ADocumentName;
  } else if (!IsValidInstanceName(ASettings.InstanceName)) {
    throw EDocumentRequestError("The instance name (ins) must be an identifier.");
  }
}

// The list takes the Name=Value form because the other functions look defaults up with Values().
// It is cleared first, so without document data it ends up empty.
void SetupDefaultParameters(const TWebDocumentData* ADocData, TStringList& ADefaults) {
  ADefaults.Clear();
  if (!ADocData) return;
  for (const auto& p : ADocData->Parameters) ADefaults.Add(p->Name + "=" + p->Value);
}

void BindDocumentParameters(TAnyDBRecordset& ARecordSet, const THttpRequest* ARequest, const TStringList& ADefaults) {
  for (TAnyDBParameter* param : ARecordSet.Params()) {
    const TURLParameter* url = ARequest ? ARequest->GetURLParameterByName(param->Name) : nullptr;
    // The value is bound as a parameter and never becomes part of the statement's text.
    param->SetAsString(url ? url->Value : ADefaults.Values(param->Name));
  }
}

const TCatalog& TBandSQLBuilder::GetCatalog() const { return Catalog ? *Catalog : quarn::Catalog(); }

std::string TBandSQLBuilder::Q(const std::string& AName) const { return Connector->GetSQLID(AName); }

// Gives key and label as one text with a colon between them; the inner quotes make the colon an
// SQL string literal.
std::string TBandSQLBuilder::Concat(const std::string& A, const std::string& B) const {
  return Connector->ConcatSQL({A, "':'", B});
}

// A query wins over a table of the same name, and an unknown source gives an empty text, which
// GetBandSQL takes as "no statement". A table without relationship fields is used directly.
std::string TBandSQLBuilder::DerivedTable() const {
  const TCatalog& catalog = GetCatalog();
  if (TQueryData* query = catalog.GetProperty_QueryData(DataSource))
    return "(" + query->SystemSQL + ") " + Q("DerivedTableAlias");
  TTableData* table = catalog.GetProperty_TableData(DataSource);
  if (!table) return {};
  const std::string tableID = Q(table->SysName);
  if (!table->HasRelationshipFields()) return tableID;

  std::string columns;
  std::string joins;
  for (const auto& field : table->Fields) {
    const std::string column = tableID + "." + Q(field->SysName);
    if (field->FieldRelationshipKind == frkNone) {
      columns += column + ", ";
      continue;
    }
    TTableData* related = catalog.GetProperty_TableData(field->RelatedTable);
    TDBFieldInfo* label = related ? related->GetFieldByName(field->RelatedLabelField) : nullptr;
    if (related && label) {
      std::string key = column;
      // Keys kept as GUID octets are binary, so they are turned into text before the label is
      // joined on.
      if (field->DataType == gdtAutoNumberGUIDOctets || field->DataType == gdtManualGUIDOctets)
        key = "GUIDToString(" + column + ")";
      // The joined text takes the field's own name, so filters and group expressions can go on
      // using that name.
      columns += Concat(key, Q(related->SysName) + "." + Q(label->SysName)) + " AS " + Q(field->SysName) + ", ";
    }
    TDBFieldInfo* keyField = related ? related->GetFieldByName(field->RelatedKeyField) : nullptr;
    // A left join keeps the rows whose key has no match in the related table.
    if (related && keyField)
      joins += " LEFT JOIN " + Q(related->SysName) + " ON " + column + " = " + Q(related->SysName) + "." +
               Q(keyField->SysName);
  }
  // Named, as every engine but Firebird requires of a derived table.
  return "(SELECT " + TrimTrailingComma(columns) + " FROM " + tableID + joins + ") " + Q("DerivedTableAlias");
}

// Collects the names a client filter may use. The source is looked up in the same order as in
// DerivedTable, query first, so the names fit the table expression the filter is applied to. Names
// that are not plain identifiers are left out.
void TBandSQLBuilder::FilterColumns(TFilterColumns& AColumns) const {
  const TCatalog& catalog = GetCatalog();
  TTableData* source = catalog.GetProperty_QueryData(DataSource);
  if (!source) source = catalog.GetProperty_TableData(DataSource);
  if (!source) return;
  for (const auto& field : source->Fields) {
    if (IsPlainIdentifier(field->SysName)) AColumns.AddColumn(field->SysName);
    if (IsPlainIdentifier(field->Name)) AColumns.AddColumn(field->Name);
  }
  if (IsPlainIdentifier(source->SysName)) AColumns.AddQualifier(source->SysName);
  AColumns.AddQualifier("DerivedTableAlias");
}

std::string TBandSQLBuilder::ValidatedFilter() const {
  if (Trim(SQLFilter).empty()) return {};
  TFilterColumns columns;
  FilterColumns(columns);
  std::string condition;
  std::string error;
  if (!ValidateClientFilter(SQLFilter, columns, condition, error, {}, Connector->LiteralDialect()))
    throw EDocumentFilterError("SQLFilter refused: " + error);
  // The brackets keep the filter whole when the master link is added: without them "A = 1 OR B = 2
  // AND link" would tie the link to B alone.
  return condition.empty() ? std::string() : "(" + condition + ")";
}

std::string TBandSQLBuilder::GroupOrderList(TBandType AFrom, TBandType ATo) const {
  std::string list;
  if (!DocData) return list;
  // Runs from the higher level down, so the outermost group sorts first. The trailing comma stays
  // for the caller to trim.
  for (int type = AFrom; type >= ATo; --type) {
    const TDocumentGroup* group = DocData->Groups(static_cast<TBandType>(type));
    if (!UsedGroup(group)) continue;
    list += group->Expression + (group->SortType == otDescending ? " DESC, " : ", ");
  }
  return list;
}

std::string TBandSQLBuilder::GetBandSQL(TBandType ABandType) const {
  if (!Connector || !Connector->Capabilities().Contains(dcSupportsSQL)) {
    // Connectors without SQL get a description; its filter is the validated one.
    if (ABandType != btDetail || !Connector) return {};
    return "Datasource=" + DataSource + ",Filter=" + ValidatedFilter();
  }
  const std::string table = DerivedTable();
  if (table.empty()) return {};
  std::string condition = ValidatedFilter();
  if (!MasterLinkField.empty()) {
    const TCatalog& catalog = GetCatalog();
    TTableData* source = catalog.GetProperty_QueryData(DataSource);
    if (!source) source = catalog.GetProperty_TableData(DataSource);
    TDBFieldInfo* link = source ? source->GetFieldByName(MasterLinkField) : nullptr;
    // The link field must be known to the source, since its SysName goes into the statement; an
    // unknown one stops here rather than in the database.
    if (!link)
      throw Exception("The link field '" + MasterLinkField + "' is not a field of the data source '" + DataSource + "'");
    const std::string master = Q(link->SysName) + " = :" + Connector->GetSQLParameterID("MasterField");
    condition = condition.empty() ? master : condition + " AND " + master;
  }
  const std::string where = condition.empty() ? std::string() : " WHERE " + condition;

  if (ABandType == btDetail) {
    // Sorting by all used groups keeps the rows of one group together, from level 9 down to level
    // 0.
    const std::string order = TrimTrailingComma(GroupOrderList(btGroupFooter9, btGroupFooter0));
    std::string sql = "SELECT * FROM " + table + where;
    if (!order.empty()) sql += " ORDER BY " + order;
    return sql;
  }

  // Totals are read only for a band that the callback reports as filed; without a callback there
  // is no statement.
  if (!DocData || !BandFiled || !BandFiled(ABandType)) return {};
  // Names and capabilities of the connector that runs the statement (the document's own).
  auto QD = [&](const std::string& AName) { return Q(AName); };
  const TDatabaseCapabilities caps = Connector->Capabilities();

  std::string sql = "SELECT ";
  for (const auto& line : DocData->AggregateCtrls) {
    const std::string& text = line.Text;
    // Each line reads name=expression. The split is at the first equals sign, so the expression
    // may contain more of them.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    sql += text.substr(eq + 1) + " AS " + QD(text.substr(0, eq)) + ", ";
  }
  const int level = static_cast<int>(ABandType) - cFirstFooter;
  const TDocumentGroup* ownGroup = DocData->Groups(ABandType);
  const std::string cntName = QD("GroupCnt" + std::to_string(level));
  // A used group counts its own expression, otherwise all rows are counted. A connector without
  // Count sums a 1 for each row instead.
  if (caps.Contains(dcSupportsCountFunction))
    sql += "Count(" + (UsedGroup(ownGroup) ? ownGroup->Expression : std::string("*")) + ") AS " + cntName + ", ";
  else
    sql += "Sum(1)  AS " + cntName + ", ";
  std::string groupBy;
  if (ABandType <= btGroupFooter9) {
    // A footer groups by its own level and all higher ones. With Region at level 1 and City at
    // level 0, the level 0 footer selects both as GroupID1 and GroupID0 and groups by Region,
    // City; the level 1 footer uses Region alone.
    for (int type = btGroupFooter9; type >= ABandType; --type) {
      const TDocumentGroup* group = DocData->Groups(static_cast<TBandType>(type));
      if (!UsedGroup(group)) continue;
      sql += group->Expression + " AS " + QD("GroupID" + std::to_string(type - cFirstFooter)) + ", ";
      groupBy += group->Expression + ", ";
    }
  }
  sql = TrimTrailingComma(sql) + " FROM " + table + where;
  groupBy = TrimTrailingComma(groupBy);
  if (!groupBy.empty()) sql += " GROUP BY " + groupBy;
  // The totals are sorted by the same groups as the detail rows, so both come in the same group
  // order. Bands past the last group footer total the whole source and need no order.
  const std::string order =
      ABandType <= btGroupFooter9 ? TrimTrailingComma(GroupOrderList(btGroupFooter9, ABandType)) : std::string();
  if (!order.empty()) sql += " ORDER BY " + order;
  return sql;
}

}  // namespace quarn
