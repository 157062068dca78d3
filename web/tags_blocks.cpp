// The two upper levels of the tag processor: loop blocks (over a method, a table's selection, an
// array or a condition) with the IF blocks that enclose them, then IF/ELSEIF/ELSE/ENDIF blocks. What
// neither level owns goes to the single tags.
#include <cstring>
#include <vector>

#include "core/text/localization_host.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/data_source.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_root.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/table_context.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/tokens/token_line.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "web/action_calls.h"
#include "web/tags_parser.h"
#include "web/tags_parser_internal.h"

namespace {

using kelp::VString;
constexpr size_t npos = std::u16string::npos;

enum class EBlockTag { kNone, kIf, kElseIf, kElse, kEndIf, kLoop, kEndLoop };

// The block tag at position (a "<!--") of text as a level recognises it. nameEnd receives the position
// just after the tag's name; for the tags that carry an expression (IF, ELSEIF, loop start) it counts
// one character more, where the expression starts. The IF level asks a space after IF and ELSEIF;
// the loop level does not, and alone knows the loop tags.
EBlockTag MatchBlockTag(const std::u16string& text, size_t position, bool loopLevel, size_t& nameEnd) {
  size_t at = position + 4;
  if (at < text.size() && text[at] == u'#') ++at;
  const char16_t* name = text.data() + at;
  size_t available = at < text.size() ? text.size() - at : 0;
  if (available < 2 || (name[0] != u'Q' && name[0] != u'q') || name[1] != u'7') return EBlockTag::kNone;
  static constexpr struct {
    const char* loopName;
    const char* ifName;
    EBlockTag tag;
    bool expression;
  } kTags[] = {
      {"Q7ELSEIF", "Q7ELSEIF ", EBlockTag::kElseIf, true},
      {"Q7ELSE", "Q7ELSE", EBlockTag::kElse, false},
      {"Q7ENDIF", "Q7ENDIF", EBlockTag::kEndIf, false},
      {"Q7ENDLOOP", nullptr, EBlockTag::kEndLoop, false},
      {"Q7LOOP ", nullptr, EBlockTag::kLoop, false},
      {"Q7IF", "Q7IF ", EBlockTag::kIf, true},
  };
  for (const auto& tag : kTags) {
    const char* pattern = loopLevel ? tag.loopName : tag.ifName;
    if (!pattern) continue;
    size_t length = std::strlen(pattern);
    if (!AsciiBeginsWith(name, available, pattern, length)) continue;
    nameEnd = at + length;
    if (loopLevel && tag.expression) ++nameEnd;  // the character after the name
    nameEnd = std::min(nameEnd, text.size());
    return tag.tag;
  }
  return EBlockTag::kNone;
}

// The position of the next "-->" from from on; npos when none.
size_t CommentEnd(const std::u16string& text, size_t from) {
  if (from >= text.size()) return npos;
  int64_t found = _FindSomethingInString(text.data() + from, text.size() - from, "-->", 3);
  return found < 0 ? npos : from + size_t(found);
}

// The expression of a tag: from its start to its comment end, the spaces before "-->" dropped.
std::u16string TagExpression(const std::u16string& text, size_t start, size_t end) {
  if (end == npos || end < start) return std::u16string();
  while (end > start && text[end - 1] == u' ') --end;
  return text.substr(start, end - start);
}

std::u16string Range(const std::u16string& text, size_t begin, size_t end) {
  return begin < end && begin < text.size() ? text.substr(begin, end - begin) : std::u16string();
}

// "%" and the character after it in string 14 of group 872 replaced by what.
std::u16string MissingEndMessage(const char* what) {
  std::u16string message = TagsLocalized(872, 14, "The tag has no end %s.");
  size_t at = message.find(u'%');
  if (at != npos) message.replace(at, std::min<size_t>(2, message.size() - at), AsciiU16(what));
  return message;
}

}  // namespace

struct VQ7TagsParser::IfBlock {
  struct Tag {
    size_t position;
    size_t nameEnd;  // where the expression starts, or where the comment end is searched from
  };
  bool started = false;
  bool closed = false;
  Tag start{npos, npos};
  std::vector<Tag> elseIfs;  // at depth 1, in order
  Tag otherwise{npos, npos};  // the ELSE at depth 1 (the last one)
  Tag end{npos, npos};        // the ENDIF

  // The position where the branch that begins after a tag stops: the next ELSEIF, else the ELSE,
  // else the ENDIF.
  size_t BranchEndAfterElseIf(size_t index) const {
    if (index + 1 < elseIfs.size()) return elseIfs[index + 1].position;
    return otherwise.position != npos ? otherwise.position : end.position;
  }
  size_t FirstBranchEnd() const {
    if (!elseIfs.empty()) return elseIfs.front().position;
    return otherwise.position != npos ? otherwise.position : end.position;
  }
};

void VQ7TagsParser::_AppendBlockMessage(const char* prefix, const std::u16string& expression,
                                        const std::u16string& message, Pieces& output) const {
  std::u16string text = AsciiU16(prefix);
  Escape(expression, text, true);
  text += u"--&gt; : " + message;
  AppendInert(output, std::move(text));
}

bool VQ7TagsParser::_ChooseBranch(const std::u16string& text, const IfBlock& block, bool ifTrue, size_t& outBegin,
                                  size_t& outEnd, std::u16string& failedElseIf, Pieces& output) {
  outBegin = outEnd = 0;
  failedElseIf.clear();
  if (ifTrue) {
    outBegin = CommentEnd(text, block.start.nameEnd) + 3;
    outEnd = block.FirstBranchEnd();
    return false;
  }
  bool lastFailed = false;
  std::u16string lastExpression;
  for (size_t index = 0; index < block.elseIfs.size(); ++index) {
    const IfBlock::Tag& tag = block.elseIfs[index];
    size_t end = CommentEnd(text, tag.nameEnd);
    if (end == npos) {
      std::u16string message;
      _CommentEndError(text, tag.position, message);
      AppendInert(output, std::move(message));
      break;
    }
    lastExpression = TagExpression(text, tag.nameEnd, end);
    bool error = true;
    bool value = _IsConditionTrue(VString(std::u16string_view(lastExpression)), error);
    lastFailed = error;
    if (value) {
      outBegin = end + 3;
      outEnd = block.BranchEndAfterElseIf(index);
      return false;
    }
  }
  if (block.otherwise.position != npos) {
    size_t end = CommentEnd(text, block.otherwise.nameEnd);
    if (end != npos) {
      outBegin = end + 3;
      outEnd = block.end.position;
    }
    return false;
  }
  failedElseIf = lastExpression;
  return lastFailed;
}

kelp::VError VQ7TagsParser::_LookupIf(const std::u16string& text, Pieces& output) {
  size_t current = 0;
  for (;;) {
    // The first IF block from current on, with its ELSEIF, ELSE and ENDIF tags at depth 1.
    IfBlock block;
    int32_t depth = 0;
    for (size_t i = current; !block.closed;) {
      size_t open = text.find(u"<!--", i);
      if (open == npos) break;
      size_t nameEnd = 0;
      switch (MatchBlockTag(text, open, false, nameEnd)) {
        case EBlockTag::kIf:
          if (depth++ == 0) {
            block.started = true;
            block.start = {open, nameEnd};
          }
          break;
        case EBlockTag::kElseIf:
          if (depth == 1) block.elseIfs.push_back({open, nameEnd});
          break;
        case EBlockTag::kElse:
          if (depth == 1) block.otherwise = {open, nameEnd};
          break;
        case EBlockTag::kEndIf:
          if (depth > 0 && --depth == 0) {
            block.closed = true;
            block.end = {open, nameEnd};
          }
          break;
        default: break;
      }
      i = open + 4;
    }
    if (!block.started) return _ParseVariables(current == 0 ? text : text.substr(current), output);

    size_t ifEnd = CommentEnd(text, block.start.nameEnd);
    std::u16string expression = TagExpression(text, block.start.nameEnd, ifEnd);
    if (!block.closed) {
      // An IF without ENDIF: the text before it as it stands, the message, then the rest as tags.
      AppendLive(output, text.data() + current, block.start.position - current);
      if (ifEnd == npos) {
        std::u16string message;
        _CommentEndError(text, block.start.position, message);
        AppendInert(output, std::move(message));
        return _ParseVariables(text.substr(block.start.position), output);
      }
      if (!expression.empty()) _AppendBlockMessage("&lt;!--Q7IF ", expression, MissingEndMessage("Q7ENDIF"), output);
      return _ParseVariables(text.substr(ifEnd + 3), output);
    }

    size_t elseEnd = block.otherwise.position != npos ? CommentEnd(text, block.otherwise.nameEnd) : npos;
    size_t endifEnd = CommentEnd(text, block.end.nameEnd);
    {
      std::u16string messages;
      if (ifEnd == npos) _CommentEndError(text, block.start.position, messages);
      if (block.otherwise.position != npos && elseEnd == npos) _CommentEndError(text, block.otherwise.position, messages);
      if (endifEnd == npos) _CommentEndError(text, block.end.position, messages);
      AppendInert(output, std::move(messages));
    }
    if (kelp::VError error = _ParseVariables(Range(text, current, block.start.position), output)) return error;
    bool complete = ifEnd != npos && (block.otherwise.position == npos || elseEnd != npos);
    if (complete && !expression.empty()) {
      bool failed = true;
      bool value = _IsConditionTrue(VString(std::u16string_view(expression)), failed);
      if (failed) {
        _AppendBlockMessage("&lt;!--Q7IF ", expression, TagsLocalized(29, 55, "A boolean is expected."), output);
      } else {
        size_t begin, end;
        std::u16string failedElseIf;
        bool elseIfFailed = _ChooseBranch(text, block, value, begin, end, failedElseIf, output);
        if (begin < end) {
          if (kelp::VError error = _LookupIf(text.substr(begin, end - begin), output)) return error;
        } else if (elseIfFailed) {
          _AppendBlockMessage("&lt;!--Q7ELSEIF ", failedElseIf, TagsLocalized(29, 55, "A boolean is expected."), output);
        }
      }
    }
    if (endifEnd == npos) return _ParseVariables(text.substr(block.start.position), output);
    current = endifEnd + 3;
  }
}

kelp::VError VQ7TagsParser::_LookupLoop(const std::u16string& text, Pieces& output) {
  size_t current = 0;
  for (;;) {
    // The first loop block from current on, and the IF block open at depth 0 before it, when one is.
    IfBlock block;
    int32_t ifDepth = 0, loopDepth = 0;
    bool loopStarted = false, loopClosed = false;
    IfBlock::Tag loopStart{npos, npos}, loopEnd{npos, npos};
    for (size_t i = current; !(loopClosed && !(block.started && !block.closed));) {
      size_t open = text.find(u"<!--", i);
      if (open == npos) break;
      size_t nameEnd = 0;
      bool ifOpen = block.started && !block.closed;
      switch (MatchBlockTag(text, open, true, nameEnd)) {
        case EBlockTag::kIf:
          if (ifDepth++ == 0 && !loopStarted) {
            block = IfBlock();
            block.started = true;
            block.start = {open, nameEnd};
          }
          break;
        case EBlockTag::kElseIf:
          if (ifDepth == 1 && ifOpen && loopDepth == 0) block.elseIfs.push_back({open, nameEnd});
          break;
        case EBlockTag::kElse:
          if (ifDepth == 1 && ifOpen && loopDepth == 0) block.otherwise = {open, nameEnd};
          break;
        case EBlockTag::kEndIf:
          if (ifDepth > 0 && --ifDepth == 0 && ifOpen) {
            if (loopClosed) {
              block.closed = true;
              block.end = {open, nameEnd};
            } else {
              // Closed before any loop, or inside the loop's body: not an IF around the loop.
              block = IfBlock();
            }
          }
          break;
        case EBlockTag::kLoop:
          if (loopDepth++ == 0 && !loopStarted) {
            loopStarted = true;
            loopStart = {open, nameEnd};
          }
          break;
        case EBlockTag::kEndLoop:
          if (loopDepth > 0 && --loopDepth == 0 && !loopClosed) {
            loopClosed = true;
            loopEnd = {open, nameEnd};
          }
          break;
        default: break;
      }
      i = open + 4;
    }
    if (!loopStarted) return _LookupIf(current == 0 ? text : text.substr(current), output);

    size_t startEnd = CommentEnd(text, loopStart.nameEnd);
    if (!loopClosed) {
      // A loop without its end: the text before it as it stands, the message, then the rest.
      AppendLive(output, text.data() + current, loopStart.position - current);
      if (startEnd == npos) {
        std::u16string message;
        _CommentEndError(text, loopStart.position, message);
        AppendInert(output, std::move(message));
        return _LookupIf(text.substr(loopStart.position), output);
      }
      std::u16string expression = TagExpression(text, loopStart.nameEnd, startEnd);
      if (!expression.empty())
        _AppendBlockMessage("&lt;!--Q7LOOP ", expression, MissingEndMessage("Q7ENDLOOP"), output);
      return _LookupIf(text.substr(startEnd + 3), output);
    }

    if (block.started && block.closed) {
      // An IF block around the loop is resolved here, so that its branches keep their loops.
      if (kelp::VError error = _LookupIf(Range(text, current, block.start.position), output)) return error;
      size_t ifEnd = CommentEnd(text, block.start.nameEnd);
      std::u16string expression = TagExpression(text, block.start.nameEnd, ifEnd);
      if (expression.empty()) {
        // The IF level then sees an IF without its ENDIF.
        current = block.start.position;
      } else {
        bool failed = true;
        bool value = _IsConditionTrue(VString(std::u16string_view(expression)), failed);
        if (!failed) {
          size_t begin, end;
          std::u16string failedElseIf;
          _ChooseBranch(text, block, value, begin, end, failedElseIf, output);
          if (begin < end)
            if (kelp::VError error = _LookupLoop(text.substr(begin, end - begin), output)) return error;
        }
        size_t endifEnd = CommentEnd(text, block.end.nameEnd);
        if (endifEnd == npos) {
          std::u16string message;
          _CommentEndError(text, block.end.position, message);
          AppendInert(output, std::move(message));
          return _LookupIf(text.substr(block.end.position), output);
        }
        current = endifEnd + 3;
        continue;
      }
    }

    // The loop itself.
    if (kelp::VError error = _LookupIf(Range(text, current, loopStart.position), output)) return error;
    size_t endEnd = CommentEnd(text, loopEnd.nameEnd);
    {
      std::u16string messages;
      if (startEnd == npos) _CommentEndError(text, loopStart.position, messages);
      if (endEnd == npos) _CommentEndError(text, loopEnd.position, messages);
      AppendInert(output, std::move(messages));
    }
    if (startEnd != npos) {
      std::u16string expression = TagExpression(text, loopStart.nameEnd, startEnd);
      if (!expression.empty()) {
        ELoopState state = kLoopOK;
        if (kelp::VError error = _RunLoop(expression, Range(text, startEnd + 3, loopEnd.position), output, state))
          return error;
        static constexpr struct {
          kelp::sLONG group, index;
          const char* fallback;
        } kMessages[] = {{0, 0, ""},
                         {29, 55, "A boolean is expected."},
                         {29, 27, "The structure has no table of that number."},
                         {29, 52, "An array is expected."},
                         {29, 36, "The method is not known."},
                         {90, 31, "Access refused."},
                         {90, 21, "The operation failed."}};
        if (state != kLoopOK) {
          const auto& message = kMessages[state];
          _AppendBlockMessage("&lt;!--Q7LOOP ", expression,
                              TagsLocalized(message.group, message.index, message.fallback), output);
        }
      }
    }
    if (endEnd == npos) return _LookupIf(text.substr(loopStart.position), output);
    current = endEnd + 3;
  }
}

bool VQ7TagsParser::_MayIterate(kelp::VError& error) {
  fContext->CheckTaskThingsToDo();
  if (!fContext->IsAborting()) return true;
  // An aborted process ends its page as it ends a method: the rendering stops.
  if (fContext->GetError() == 0) fContext->SetError(kErrQ7Aborted);
  error = _ErrorAfterTag();
  return false;
}

kelp::VError VQ7TagsParser::_RunLoop(const std::u16string& expression, const std::u16string& body, Pieces& output,
                                     ELoopState& state) {
  state = kLoopOK;
  kelp::VError error = kelp::VE_OK;
  VString text{std::u16string_view(expression)};
  VQ7Database* database = fContext->GetRoot() ? fContext->GetRoot()->GetDatabase() : nullptr;

  // A method loop: the body once for each number the method answers true for.
  if (database && database->GetMethodIDFromName(text) > 0) {
    bool go = _IterateLoopMethod(text, 0, state);
    for (int32_t number = 1; go && _MayIterate(error); ++number) {
      go = _IterateLoopMethod(text, number, state);
      if (!go || error != kelp::VE_OK) break;
      error = _LookupLoop(body, output);
    }
    return error;
  }

  calcrec** formula = _Tokenize(text);
  if (!formula) return kelp::VE_OK;

  // A table loop: the body once for each record of the current selection, each one current in turn.
  champoper token;
  int32_t position = 0;
  getchamp(formula, token, position);
  if (token.kind == kToken_Field && position == GetTokenLineLength(formula) &&
      TokenGet<int16_t>(token, kTokenOff_FieldNumber) == 0) {
    int16_t tableNumber = TokenGet<int16_t>(token, kTokenOff_FieldTable);
    if (tableNumber < 1) {
      state = kLoopBadTable;
      return kelp::VE_OK;
    }
    VDBBaseContext* base = fContext->GetBaseContext();
    VDBTableContext* table = base ? base->GetTableContext(tableNumber, true) : nullptr;
    if (!table) {
      state = kLoopRefused;
      return kelp::VE_OK;
    }
    int32_t count = table->CountSelectedRecords();
    for (int32_t record = 0; record < count && error == kelp::VE_OK && _MayIterate(error); ++record) {
      table->GotoSelectedRecord(record, 7);
      error = _LookupLoop(body, output);
    }
    table->UnloadCurrentRecord(true);
    return error;
  }

  auto source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSourceFromCalcInContext(fContext, formula, false, 0, 0));
  if (!source) return kelp::VE_OK;
  uint8_t kind = source->GetValueKind();
  if (kind == kCV_Pointer || kind == kCV_LegacyPointer) {
    // A pointer to a variable: the loop goes over the variable.
    kelp::VRefPtr<VQ7Pointer> pointer;
    if (source->GetPointer(pointer) == kDS_OK && pointer && pointer->IsVariablePointer()) {
      if (auto target = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointer(fContext, pointer.Get()))) {
        source = target;
        kind = source->GetValueKind();
      }
    }
  }

  if (IsArrayKind(kind)) {
    // An array loop: the body once for each element, the element current while it renders; the
    // size is read again before each iteration, since the body may change the array.
    for (int32_t element = 1; error == kelp::VE_OK; ++element) {
      VDataSource_array array(source.Get());
      ChampVar value;
      if (array.GetValue(&value) != kDS_OK || !IsArrayKind(value.kind)) {
        state = kLoopNotArray;
        break;
      }
      if (element > array.GetCount() || !_MayIterate(error)) break;
      array.SetCurrentIndex(element);
      array.Flush();
      error = _LookupLoop(body, output);
    }
    return error;
  }

  // A condition loop: the body while the expression is true, evaluated again after each rendering.
  auto* expressionSource = dynamic_cast<VDataSource_expression*>(source.Get());
  while (error == kelp::VE_OK) {
    if (expressionSource) _CollectError(expressionSource->GetLastExecutionError());
    bool value = false;
    if (source->GetBool(&value) != kDS_OK) {
      state = kLoopNotBoolean;
      break;
    }
    if (!value || !_MayIterate(error)) break;
    error = _LookupLoop(body, output);
    if (expressionSource) expressionSource->Recompute(0);
  }
  return error;
}

bool VQ7TagsParser::_IterateLoopMethod(const VString& name, int32_t number, ELoopState& state) {
  state = kLoopOK;
  VQ7Database* database = fContext->GetRoot() ? fContext->GetRoot()->GetDatabase() : nullptr;
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  bool loggedIn = false;
  if (number == 0 && fInWeb) {
    // As a web call of the method: web authentication first.
    int32_t count = 0;
    std::unique_ptr<VLanguageParameterList> parameters = PrepareWebMethParams(fContext, name, count);
    VSecurityToken* given = nullptr;
    bool accepted = parameters && CallWebAuthentification(fContext, fUserName, fPassword, *parameters, count, &given);
    auto token = kelp::VRefPtr<VSecurityToken>::Adopt(given);
    if (!accepted) {
      if (fProcess) fProcess->SetWebAuthenticationRefused(1);
      state = kLoopRefused;
      return false;
    }
    if (token && security) loggedIn = security->Login(token.Get(), 0, true);
  }

  VLanguageParameterList parameters(2, kCV_Undefined);
  parameters.SetBool(0, false);
  parameters.SetLong(1, number);
  int16_t code = fContext->ExecuteRunnableProjectMethod(name, 1, parameters.GetCells(), nullptr, nullptr, 0, 0);
  if (code == 0) code = fContext->GetError();
  _CollectError(code);
  fContext->HideDebugWindow();
  // The failure is the loop's to report: the rendering goes on unless the process is aborting.
  if (code != 0 && !fContext->IsAborting()) fContext->SetError(0);
  switch (code) {
    case 0: break;
    case -9991: state = kLoopRefused; break;
    case -10508: state = kLoopUnknownMethod; break;
    default: state = kLoopMethodFailed; break;
  }
  bool answer = code == 0 && parameters.GetBool(0);
  if (loggedIn && security) security->Logout();
  return answer;
}
