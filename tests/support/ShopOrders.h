// The test shop's orders, as the statements that fill its ORDERS table (ID, REGION, TOTAL,
// CUSTOMER) on any engine: the launched shop catalog (tests/support/ShopCatalog.h) and the
// document tests that run their forms and bands on a store of their own hold the same rows.
#pragma once

#include <string>
#include <vector>

namespace quarn::test_support {

// AOrders orders, ids 1 up: region "North" for an odd id and "South" for an even one, total
// id % 9, customer id % 3 + 1 (three customers).
inline std::vector<std::string> ShopOrderInserts(int AOrders) {
  std::vector<std::string> sql;
  for (int id = 1; id <= AOrders; ++id)
    sql.push_back("INSERT INTO ORDERS (ID, REGION, TOTAL, CUSTOMER) VALUES (" + std::to_string(id) + ", '" +
                  (id % 2 ? "North" : "South") + "', " + std::to_string(id % 9) + ", " + std::to_string(id % 3 + 1) + ")");
  return sql;
}

}  // namespace quarn::test_support
