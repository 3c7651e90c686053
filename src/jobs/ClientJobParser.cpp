#include "jobs/ClientJobParser.h"

namespace kalv {

// Defined here so that parsers owned through the base are freed whole.
TClientJobParser::~TClientJobParser() = default;

}  // namespace kalv
