// The error type of the NVENC kit: an NVENC status code with a message that
// names the failing function, the reason and the source location.
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#include <exception>
#include <string>

#include "export.h"

class VELTO_REMOTE_EXPORT NVENCException : public std::exception {
 public:
  NVENCException(std::string message, NVENCSTATUS errorCode) : message(std::move(message)), errorCode(errorCode) {}
  // Out of line, so that the type information lives in the library alone
  // and an application catches the library's exceptions by this type.
  ~NVENCException() override;

  // "<function> : <reason> at <file>:<line>"
  static NVENCException makeNVENCException(const std::string& reason, NVENCSTATUS errorCode, const char* functionName,
                                           const char* fileName, int lineNo);

  const char* what() const noexcept override { return message.c_str(); }
  NVENCSTATUS getErrorCode() const { return errorCode; }

 private:
  std::string message;
  NVENCSTATUS errorCode;
};

#define NVENC_THROW_ERROR(reason, errorCode) \
  throw NVENCException::makeNVENCException((reason), (errorCode), __FUNCTION__, __FILE__, __LINE__)

// Evaluates an NVENC call once and throws its status when it failed.
#define NVENC_API_CALL(nvencCall)                                                                               \
  do {                                                                                                          \
    const NVENCSTATUS nvencStatus = (nvencCall);                                                                \
    if (nvencStatus != NV_ENC_SUCCESS)                                                                          \
      NVENC_THROW_ERROR(std::string(#nvencCall " returned error ") + std::to_string(nvencStatus), nvencStatus); \
  } while (0)
