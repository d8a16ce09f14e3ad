/*
 * Reads and writes netstring records: readRecord takes the type letter with nextField, asks
 * fieldsOf how many fields follow, and reads each from the front of the same view.
 */
#include "broker/wire.h"

namespace broker {

void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

size_t fieldsOf(char type) {
  switch (type) {
    case 'J': return 5;
    case 'L': return 2;
    case 'S': return 2;
    case 'F': return 4;
    case 'E': return 8;
    default: return 0;
  }
}

bool nextField(std::string_view& in, std::string_view& field) {
  size_t n = 0, i = 0;
  // At most 10 digits: no field is near 10 GB, and the sum cannot overflow.
  for (; i < in.size() && i < 10 && in[i] >= '0' && in[i] <= '9'; ++i) {
    n = n * 10 + static_cast<size_t>(in[i] - '0');
  }
  // For "3:abcL", i is 1 and n is 3: the field is "abc" and "L" remains. "03:abc" is refused, but
  // "0:" is an empty field.
  if (i == 0 || i >= in.size() || in[i] != ':' || (i > 1 && in[0] == '0')) return false;
  if (n > in.size() - i - 1) return false;
  field = in.substr(i + 1, n);
  in.remove_prefix(i + 1 + n);
  return true;
}

bool readRecord(std::string_view& in, Record& r) {
  std::string_view type;
  if (!nextField(in, type) || type.size() != 1) return false;
  r.type = type[0];
  r.count = fieldsOf(r.type);
  if (r.count == 0) return false;
  for (size_t i = 0; i < r.count; ++i) {
    // A failure here leaves the input already advanced.
    if (!nextField(in, r.fields[i])) return false;
  }
  return true;
}

}  // namespace broker
