// Ex-data indices of every context that SslContextBuilder builds, which its
// verification callback reads: the first holds the context's
// SslContextExData, the second the raw pointer of the builder's key provider
// (null when it has none). Neither entry owns its object. Internal: a
// program that wrote to either would change what the callback trusts.
#pragma once

namespace velto::remote {

extern const int kSslContextExDataIndex;
extern const int kSslContextPkeyProviderExDataIndex;

}  // namespace velto::remote
