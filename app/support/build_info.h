// What this build is: the source revision it was built from (40 hexadecimal digits, all
// zeros when unknown) and when it was built ("Apr 11 2023", "23:04:27"), recorded when the
// revision was first compiled in. Constants; any thread.
#pragma once

namespace CV::build_info {

const char* commit();
const char* buildDate();
const char* buildTime();

}  // namespace CV::build_info
