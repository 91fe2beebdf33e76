/*
 * Reads, replaces and serialises the ranking of manufacturer codes. Saving also reapplies the
 * default version of the version groups that songs use, inside the same transaction, so a new
 * ranking and the defaults chosen from it are committed together. Reading returns the rows by
 * ascending preference_order, and the JSON keeps the order it is handed.
 */
#include "catalog/manufacturer_prefs.hpp"

#include <algorithm>

#include "catalog/catalog_error.hpp"
#include "catalog/versions.hpp"

namespace tunevane::catalog {

Result<std::vector<ManufacturerPref>> list_manufacturer_prefs(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt,
                conn.prepare("SELECT id, manufacturer_code, preference_order FROM manufacturer_pref "
                             "ORDER BY preference_order"));
  std::vector<ManufacturerPref> prefs;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return prefs;
    prefs.push_back(ManufacturerPref{stmt.column_int64(0), stmt.column_text(1), stmt.column_int64(2)});
  }
}

nlohmann::ordered_json manufacturer_prefs_json(const std::vector<ManufacturerPref>& prefs) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const ManufacturerPref& p : prefs) {
    nlohmann::ordered_json row;
    row["id"] = p.id;
    row["manufacturer_code"] = p.manufacturer_code;
    row["preference_order"] = p.preference_order;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tunevane::catalog

namespace tunevane::catalog {

Status save_manufacturer_prefs(Connection& conn, const std::vector<std::pair<std::string, int64_t>>& prefs) {
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  // The new list replaces the old one outright: a code absent from prefs loses its rank, and an
  // empty prefs empties the table.
  DB_TRY(conn.exec("DELETE FROM manufacturer_pref"));
  {
    DB_TRY_ASSIGN(Statement insert,
                  conn.prepare("INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES (?, ?)"));
    for (const auto& [code, order] : prefs) {
      insert.reset();
      insert.bind_all(code, order);
      DB_TRY(insert.run());
    }
  }
  auto ranked = prefs;
  // prefs may come in any order, so it is ranked by number here, with ties kept as given: (B,2),
  // (A,1), (C,2) becomes A, B, C.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  PreferenceList list;
  for (auto& [code, order] : ranked) list.push_back(std::move(code));
  std::vector<int64_t> groups;
  {
    // The ids are gathered first, so this query is closed before the groups' defaults are
    // rewritten. Songs with a null, zero or negative group are left out.
    DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT DISTINCT version_group_id FROM songs WHERE version_group_id > 0"));
    for (;;) {
      DB_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      groups.push_back(stmt.column_int64(0));
    }
  }
  for (int64_t group : groups) TRY(apply_default_version(conn, group, list));
  return as_database(tx.commit());
}

}  // namespace tunevane::catalog
