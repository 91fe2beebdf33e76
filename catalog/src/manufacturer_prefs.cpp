#include "catalog/manufacturer_prefs.hpp"

#include "catalog/catalog_error.hpp"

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
