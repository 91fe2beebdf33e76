// The QR codes the host shows for phones to scan: the singer app's address and the
// remote's pairing link. Encoded by libqrencode, drawn as one SVG path so the page can
// scale it to any size without blur.
#include <qrencode.h>

#include <memory>
#include <string>

#include "host-app/lan/lan_commands.hpp"

namespace tunevane::app {

namespace {

// A join link is short; anything much longer is not something a phone camera reads well.
constexpr size_t kLongestQrText = 1024;
// The standard's quiet zone: four modules of light around the code.
constexpr int kQuietZone = 4;

}  // namespace

Result<std::string> qr_code_svg(std::string_view text) {
  if (text.empty()) return Error{"Nothing to put in the QR code"};
  if (text.size() > kLongestQrText) return Error{"That text is too long for a QR code"};
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  // The C string would end at an embedded NUL; the length check catches such input.
  if (!code || data.find('\0') != std::string::npos) return Error{"The QR code could not be made"};
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Bit 0 of each module byte is its colour: 1 is dark.
      if (!(code->data[y * width + x] & 1)) continue;
      path += 'M';
      path += std::to_string(x + kQuietZone);
      path += ',';
      path += std::to_string(y + kQuietZone);
      path += "h1v1h-1z";
    }
  }
  const std::string box = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + box + " " + box +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + box + "\" height=\"" + box +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

std::string qr_code_svg_or_empty(std::string_view text) {
  auto svg = qr_code_svg(text);
  return svg ? *svg : std::string();
}

}  // namespace tunevane::app
