#!/bin/sh
# Usage: exported_symbols_test.sh LIBRARY
# The library's dynamic symbol table holds the public API (a sample of it
# below) and none of the internals.
set -u
library=$1
symbols=$(nm -D --defined-only -C "$library") || exit 1
status=0
for wanted in \
  '_stub_log' 'log_set_sink' \
  'typeinfo for NVENCException' \
  'velto::remote::SslContextBuilder::build()' \
  'velto::remote::SslContextBuilder::setExpectedHostName(' \
  'velto::remote::SslContextExData::~SslContextExData()' \
  'velto::remote::FilesystemPKeyProvider::exportCertificate(' \
  'typeinfo for velto::remote::PKeyProvider' \
  'velto::remote::ClientMetrics::addObserver(' \
  'velto::remote::HostMetrics::addObserver(' \
  'velto::remote::MetricsFactory::createHostMetrics()' \
  'velto::remote::VideoFactory::createEncoder(' \
  'velto::remote::AudioFactory::createEncoder(' \
  'velto::remote::VideoEncoder::initialize(' \
  'typeinfo for velto::remote::ClientMetrics' \
  'velto::remote::VeltoRemoteHost::initialize()' \
  'velto::remote::VeltoRemoteClient::initialize()' \
  'velto::remote::VeltoRemoteClient::enableProtoCapture(' \
  'typeinfo for velto::remote::VeltoRemoteClientBase'; do
  if ! printf '%s\n' "$symbols" | grep -qF -- "$wanted"; then
    echo "not exported: $wanted"
    status=1
  fi
done
# Internal classes, and the standard library's instantiations over them.
internals=$(printf '%s\n' "$symbols" | grep -E \
  -e ' [A-Za-z] ((typeinfo |typeinfo name |vtable )?for )?std::' \
  -e 'velto::remote::quic::|QuicEngine|QuicCbHandler|QuicSocket|MessageQueue|NvEncoder|NvVideoEncoder' \
  -e 'ProtoMetricsBase|ProtoClientMetrics|MockVideoDecoder|OpusAudioEncoder|PrivateFile|createPrivateDirectories|velto::standin' \
  -e 'MetricsLink|TransportCapture|QuicTransportClient|QuicTransportHost')
if [ -n "$internals" ]; then
  echo "internals exported:"
  printf '%s\n' "$internals" | head -20
  status=1
fi
[ $status -eq 0 ] && echo "public API exported, internals hidden"
exit $status
