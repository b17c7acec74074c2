// Bodies of the schema patches that do more than add columns and indexes
// (db/patch_bodies.cpp). Each runs against the handle its patch changes; the
// ones registered without an outer transaction open their own.
#pragma once

#include "db/patches.h"

namespace tsg::migrations {

void patch015_body(SchemaMigrator& migrator);
void patch017_body(SchemaMigrator& migrator);
void patch021_body(SchemaMigrator& migrator);
void patch024_body(SchemaMigrator& migrator);
void patch027_body(SchemaMigrator& migrator);
void patch029_body(SchemaMigrator& migrator);
void patch030_body(SchemaMigrator& migrator);
void patch031_body(SchemaMigrator& migrator);
void patch034_body(SchemaMigrator& migrator);
void patch049_body(SchemaMigrator& migrator);
void patch052_body(SchemaMigrator& migrator);

}  // namespace tsg::migrations
