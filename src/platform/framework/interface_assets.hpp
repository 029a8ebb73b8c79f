#pragma once
// The application's embedded web interface (library pelko_interface_assets,
// generated from the interface's static export at build time).

#include "platform/framework/assets.hpp"

namespace pelko::framework {

AssetTable interface_assets();

}  // namespace pelko::framework
