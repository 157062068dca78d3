// The recording drawing context of the headless program.
#include "ui/window_drawing.h"

namespace {

// Writes the operation's name, then top, left, bottom and right, separated by single spaces. For
// example, a clip with top 1, left 2, bottom 3 and right 4 gives "clip 1 2 3 4".
std::string RectText(const char* op, const VWindowRect& rect) {
  return std::string(op) + " " + std::to_string(rect.top) + " " + std::to_string(rect.left) + " " +
         std::to_string(rect.bottom) + " " + std::to_string(rect.right);
}

}  // namespace

// Nothing is drawn: each call appends one line to fOperations, in call order.
void VQ7DrawingContext::SetClip(const VWindowRect& rect) { fOperations.push_back(RectText("clip", rect)); }

void VQ7DrawingContext::FillRect(const VWindowRect& rect) { fOperations.push_back(RectText("fill", rect)); }

void VQ7DrawingContext::DrawText(const kelp::VString& text, int32_t v, int32_t h) {
  // The vertical position comes before the horizontal one, then the text as UTF-8. For example,
  // "Hi" at v 10, h 20 gives "text 10 20 Hi".
  fOperations.push_back("text " + std::to_string(v) + " " + std::to_string(h) + " " + text.ToUTF8());
}
