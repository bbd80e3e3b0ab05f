/*
 * Builds error chains and answers questions about them. The factory functions each put one
 * immutable link, of a type private to this code, on the heap and hand it out inside an Error, and
 * a link holds its causes as further Errors. The queries for identity, category, code and details
 * all go through VisitChain, which asks a link before its causes, so the outermost answer wins.
 */
#include "base/error.h"

namespace base {
namespace {

class Leaf final : public ErrorRep {
 public:
  Leaf(std::string m, Category c) : message_(std::move(m)), category_(c) {}
  std::string Message() const override { return message_; }
  Category category() const override { return category_; }

 private:
  std::string message_;
  Category category_;
};

// Keeps the text and identity of its cause and adds a category.
class Categorised final : public ErrorRep {
 public:
  Categorised(Category c, Error cause)
      : category_(c), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  Category category() const override { return category_; }

 private:
  Category category_;
  Error cause_;
};

// Adds text only. Category and code stay at the ErrorRep defaults, so those searches pass through
// to the causes.
class Wrapped final : public ErrorRep {
 public:
  Wrapped(std::string m, std::vector<Error> causes)
      : message_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

// Sets no category, so CategoryOf() of a coded error is that of its cause, or kNone without one.
class CodedRep final : public ErrorRep {
 public:
  CodedRep(std::string code, std::string m,
           std::map<std::string, std::string> details, Error cause)
      : code_(std::move(code)),
        message_(std::move(m)),
        details_(std::move(details)),
        cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override {
    if (cause_) return {cause_};
    return {};
  }
  std::string_view Code() const override { return code_; }
  const std::map<std::string, std::string>* Details() const override {
    // Points into this link and is valid only while the link lives; ErrorDetails() copies the map
    // for that reason.
    return &details_;
  }

 private:
  std::string code_;
  std::string message_;
  std::map<std::string, std::string> details_;
  Error cause_;
};

}  // namespace

std::vector<Error> ErrorRep::Unwrap() const { return {}; }
bool ErrorRep::Matches(const Error&) const { return false; }

std::string Error::Message() const {
  return rep_ ? rep_->Message() : std::string("<nil>");
}

Error NewError(std::string message, Category category) {
  return Error(std::make_shared<Leaf>(std::move(message), category));
}

Error WithCategory(Category category, Error err) {
  if (!err) return {};
  // The new link sits above `err` and so answers CategoryOf() first. With kNone it answers
  // nothing, and the old category still shows.
  return Error(std::make_shared<Categorised>(category, std::move(err)));
}

std::string_view CategoryName(Category c) {
  switch (c) {
    case Category::kNone:
      return "";
    case Category::kNotFound:
      return "not_found";
    case Category::kAlreadyExists:
      return "already_exists";
    case Category::kCorrupt:
      return "corrupt";
    case Category::kInvalidArgument:
      return "invalid_argument";
    case Category::kIO:
      return "io";
    case Category::kCancelled:
      return "cancelled";
    case Category::kUnavailable:
      return "unavailable";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

Category CategoryOf(const Error& err) {
  Category found = Category::kNone;
  VisitChain(err, [&](const ErrorRep& rep) {
    // Overwritten at each link. The walk stops at the first real category, so a chain without one
    // leaves kNone.
    found = rep.category();
    return found != Category::kNone;
  });
  return found;
}

Error WithCause(std::string message, Error cause) {
  std::vector<Error> causes;
  // A nil cause is left out but the result is still an error, unlike Wrap(), which turns nil into
  // nil.
  if (cause) causes.push_back(std::move(cause));
  return Error(
      std::make_shared<Wrapped>(std::move(message), std::move(causes)));
}

Error WithCauses(std::string message, std::vector<Error> causes) {
  // Even when every cause is nil the result is a non-nil error with this text; Join() returns nil
  // there.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(
      std::make_shared<Wrapped>(std::move(message), std::move(causes)));
}

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return {};
  std::string m(context);
  m += ": ";
  // The text is fixed here: "load" around "disk full" stores "load: disk full".
  m += cause.Message();
  return WithCause(std::move(m), cause);
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string m;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) m += '\n';
    m += errs[i].Message();
  }
  // The text is finished before `errs` is moved into the link.
  return Error(std::make_shared<Wrapped>(std::move(m), std::move(errs)));
}

bool VisitChain(const Error& err,
                const std::function<bool(const ErrorRep&)>& fn) {
  if (!err) return false;
  // True from fn ends the whole walk, siblings included. A link reachable by two paths is visited
  // twice.
  if (fn(*err.rep())) return true;
  for (const Error& c : err.rep()->Unwrap()) {
    if (VisitChain(c, fn)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  // Nil matches only nil.
  if (!err || !target) return !err && !target;
  return VisitChain(err, [&](const ErrorRep& rep) {
    // Only `target` itself is compared, not the causes it may wrap.
    return &rep == target.rep() || rep.Matches(target);
  });
}

Error Coded(std::string code, std::string message,
            std::map<std::string, std::string> details, Error cause) {
  return Error(std::make_shared<CodedRep>(std::move(code), std::move(message),
                                          std::move(details),
                                          std::move(cause)));
}

std::string ErrorCode(const Error& err) {
  std::string code;
  VisitChain(err, [&](const ErrorRep& rep) {
    if (rep.Code().empty()) return false;
    code = std::string(rep.Code());
    return true;
  });
  return code;
}

std::map<std::string, std::string> ErrorDetails(const Error& err) {
  std::map<std::string, std::string> details;
  VisitChain(err, [&](const ErrorRep& rep) {
    // The same test as in ErrorCode(), so code and details come from the same link. Details under
    // an empty code are passed over.
    if (rep.Code().empty()) return false;
    if (rep.Details()) details = *rep.Details();
    return true;
  });
  return details;
}

}  // namespace base
