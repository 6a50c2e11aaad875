/*
 * Maps four columns of the external asset table to members of the same names, keeping that
 * database's capitals; the type's own spelling differs from the table's.
 */
#include "core/storage/entity/zasset.h"

namespace entity {

using hubdb::Field;

std::string ZASSEST::TableName() { return "ZASSET"; }

const hubdb::Schema<ZASSEST>& ZASSEST::Schema() {
  static const hubdb::Schema<ZASSEST> s(
      TableName(), {Field("Z_PK", &ZASSEST::Z_PK), Field("ZFAVORITE", &ZASSEST::ZFAVORITE),
                    Field("ZDIRECTORY", &ZASSEST::ZDIRECTORY), Field("ZFILENAME", &ZASSEST::ZFILENAME)});
  return s;
}

}  // namespace entity
