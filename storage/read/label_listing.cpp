// Listing a node table's label rows in the background, for the lookups of later queries.
//
// A lookup by id that wants a few properties reads its row alone until the lookups of one query
// have paid for listing the label's rows (read::NodeProbe): a query that meets a few nodes of a
// large label never lists it. A session that keeps asking such queries then pays for those row
// reads on every run. So the first row a query reads alone also asks for the listing here: a
// job makes it beside the queries and keeps it in the table cache, where later lookups find it
// and answer by row position.
#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

void Snapshot::list_label_in_background(size_t position, const std::string& label,
                                        const std::vector<std::string>& properties) const {
  auto key = object_key(manifest_->ssts[position].path);
  if (!key) return;
  std::string name = *key + '\0' + label;
  for (const std::string& p : properties) name += '\0' + p;
  list_in_background(name, [&]() -> Listing {
    return [position, label, properties](const Snapshot& tables) {
      // Until the listing is kept, the lookups read rows alone.
      auto rows = read::LabelTable::open(tables, tables.manifest().ssts[position], label);
      if (!rows) return;
      for (const std::string& p : properties) {
        if (!rows->column(p)) return;
      }
    };
  });
}

}  // namespace velkor::storage
