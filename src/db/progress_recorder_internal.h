// Statement helpers shared by the journal's translation units: lists of
// bound values ("?, ?, ...") that the variadic helpers of db/database.h cannot
// take.
#pragma once

#include "core/text.h"
#include "db/database.h"
#include "db/models.h"

#include <string>
#include <variant>
#include <vector>

namespace tsg::utils::journal {

using Param = std::variant<std::string, int64_t>;
using Params = std::vector<Param>;

using utils::placeholders;
void bind_params(Statement& st, const Params& params);

// Whole rows of `M`: "SELECT <columns> FROM <table> " + clause.
template <typename M>
std::vector<M> select_params(Database& database, const std::string& clause, const Params& params) {
  const TableInfo& t = M::table();
  auto st = database.connection().prepare(fmt::format("SELECT {} FROM \"{}\" {}", t.select_list, t.name, clause));
  bind_params(st, params);
  std::vector<M> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  return out;
}

// One statement in its own transaction of `database` (or the open one).
int execute_params(Database& database, const std::string& sql, const Params& params);

}  // namespace tsg::utils::journal
