#pragma once
// Schema set-up of the local store.
#include "store.hpp"

namespace task_store {

// Creates the tables when missing and applies the one migration (whose failure on an
// up-to-date database is expected and ignored). Returns the first table statement's failure.
util::Status init_schema(store::Pool& pool);

// Brings the usage tables to the current version (PRAGMA user_version), at most once per database.
util::Status migrate_activity(store::Pool& pool);

}  // namespace task_store
