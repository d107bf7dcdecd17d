// What the three engine drivers of the MySQL, SQL Server and Oracle connectors share with
// the connectors' common part (data/pvx_ZeosConnector.cpp). Private to this folder.
//
// Each driver has a source of its own and includes only its own client library's headers:
//   ZeosMySQLDriver.cpp     MySQL over MariaDB Connector/C
//   ZeosODBCDriver.cpp      Oracle (any ODBC data source) over unixODBC
//   ZeosFreeTDSDriver.cpp   SQL Server over FreeTDS db-lib
// A driver keeps every handle of its client library in a std::unique_ptr whose deleter
// frees it, so that no path closes a handle by hand.
#pragma once

#include <memory>
#include <string_view>

#include "data/pvx_ZeosConnector.h"

namespace quarn::zdriver {

// New, unconnected connections of each driver (CreateZDriverConnection picks one).
std::unique_ptr<TZConnection> CreateMySQLConnection();
std::unique_ptr<TZConnection> CreateODBCConnection();
std::unique_ptr<TZConnection> CreateFreeTDSConnection();

// ---------------------------------------------------------------------------------------
// Values as the engines deliver and take them.

// Decimal text ("-12.3456") as a currency amount, rounded half away from zero to four
// decimals; false when the text is not a decimal number that fits.
bool DecimalTextToCurrency(std::string_view Text, TCurrency& Amount);
// Decimal text of a column of kind ftBCD as a currency amount (four decimals, rounded half
// away from zero) when it fits; the text as it is otherwise, and for ftFMTBcd.
TDBValue DecimalValue(std::string_view Text, TFieldType Kind);
// A time of day (negative for a negative MySQL TIME) as a fraction of a day.
TDateTime TimeOfDay(int Hour, int Minute, int Second, long Microsecond, bool Negative);
// A day and time; 0 for an impossible day (MySQL's zero date).
TDateTime DayAndTime(int Year, int Month, int Day, int Hour, int Minute, int Second, long Microsecond);

struct TSplitDateTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};
TSplitDateTime SplitDateTime(TDateTime V);

// A parameter of this kind is bound as bytes rather than text.
bool IsBytesKind(TFieldType Kind);

// ---------------------------------------------------------------------------------------
// What the drivers say in their own words.

// "READ COMMITTED" and the other levels as SQL writes them; nullptr for tiNone.
const char* IsolationLevelSQL(TZTransactIsolationLevel Level);

[[noreturn]] void RaiseNotConnected();
[[noreturn]] void RaiseTransactionActive();
[[noreturn]] void RaiseNoTransaction();
// Unless Given values were handed over for Expected markers.
void CheckValueCount(size_t Given, size_t Expected);

}  // namespace quarn::zdriver
