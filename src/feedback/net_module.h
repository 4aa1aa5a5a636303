// The network module: libcurl behind one table, loaded on the first transfer (net.h). Both sides
// are built together from this header, and NET_MODULE_ABI changes whenever the table or the jobs
// of net.h change.
#pragma once

#include "feedback/net.h"

namespace quarvel::feedback {

inline constexpr int NET_MODULE_ABI = 1;
inline constexpr const char* NET_MODULE_NAME = "quarvel_net";
inline constexpr const char* NET_MODULE_ENTRY = "quarvel_net_module";

struct NetModule {
  int abi = 0;
  TransferOutcome (*send_smtp)(const SmtpJob& job) = nullptr;
  TransferOutcome (*post_http)(const PostJob& job) = nullptr;
};

}  // namespace quarvel::feedback
