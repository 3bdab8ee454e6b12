/*
 * Joins function, reason and source location into one message that the exception owns.
 */
#include "nvidia/nvenc_exception.h"

#include <cstring>

NVENCException::~NVENCException() = default;

NVENCException NVENCException::makeNVENCException(const std::string& reason, NVENCSTATUS errorCode,
                                                  const char* functionName, const char* fileName, int lineNo) {
  // Keeps only the last path component: "/a/b/enc.cc" gives "enc.cc", and a name without a slash
  // stays whole.
  const char* slash = std::strrchr(fileName, '/');
  std::string message = std::string(functionName) + " : " + reason + " at " +
                        (slash != nullptr ? slash + 1 : fileName) + ":" + std::to_string(lineNo);
  return NVENCException(std::move(message), errorCode);
}
