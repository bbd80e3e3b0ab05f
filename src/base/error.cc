#include "base/error.h"

namespace base {
namespace {

class Leaf final : public ErrorRep {
 public:
  explicit Leaf(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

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

Error NewError(std::string message) {
  return Error(std::make_shared<Leaf>(std::move(message)));
}

Error WithCause(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<Wrapped>(std::move(message), std::move(causes)));
}

Error WithCauses(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<Wrapped>(std::move(message), std::move(causes)));
}

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return {};
  std::string m(context);
  m += ": ";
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
  return Error(std::make_shared<Wrapped>(std::move(m), std::move(errs)));
}

bool VisitChain(const Error& err,
                const std::function<bool(const ErrorRep&)>& fn) {
  if (!err) return false;
  if (fn(*err.rep())) return true;
  for (const Error& c : err.rep()->Unwrap()) {
    if (VisitChain(c, fn)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  return VisitChain(err, [&](const ErrorRep& rep) {
    return &rep == target.rep() || rep.Matches(target);
  });
}

Error Coded(std::string code, std::string message,
            std::map<std::string, std::string> details, Error cause) {
  return Error(std::make_shared<CodedRep>(std::move(code), std::move(message),
                                          std::move(details), std::move(cause)));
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
    if (rep.Code().empty()) return false;
    if (rep.Details()) details = *rep.Details();
    return true;
  });
  return details;
}

}  // namespace base
