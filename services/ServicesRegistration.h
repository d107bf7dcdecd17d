// The services library's registrations: what its units add to the registries of the lower
// libraries (the S3 file storage kind, ...). Called once by the product's start, before the
// application starts, and by the test programs that need the services' kinds; a second call
// does nothing.
#pragma once

namespace quarn {

void RegisterServices();

}  // namespace quarn
