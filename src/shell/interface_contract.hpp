#pragma once
// The interface's contract with the back end, as the page code sees it: the
// command names of the dispatch table, what the main window may call of the
// framework (the commands, and the arguments a scoped one accepts) and the
// hosts whose addresses open_external_url opens. The
// build writes it as a TypeScript module (commands.generated.ts, by
// pelko-interface-contract) before the interface is type-checked and built;
// the interface, its unit tests and its page tests import it as
// "@pelko/contract", so that a name the back end does not answer fails the
// type check and the page tests' fake bridge.

#include <string>

namespace pelko {

std::string interface_contract_module();

}  // namespace pelko
