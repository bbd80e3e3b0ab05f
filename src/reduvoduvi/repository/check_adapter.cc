// The repository check fed through the revision reader.
#include "reduvoduvi/repository/reader.h"

namespace reduvoduvi::repository {

namespace {

// Owns the opened view and forwards each call to it, so the checker can work against its own
// interface. Manifest and Record hand out references obtained from the view, so use them only
// while this object lives.
class CheckRevision final : public check::Revision {
 public:
  explicit CheckRevision(std::unique_ptr<RevisionView> view)
      : view_(std::move(view)) {}
  base::Result<std::vector<metadata::DirEntry>> ListDir(
      const base::Context& ctx, std::string_view path) override {
    return view_->Metadata().ListDir(ctx, path);
  }
  const format::Manifest& Manifest() const override {
    return view_->Manifest();
  }
  base::Result<std::vector<uint8_t>> OpenFileRange(const base::Context& ctx,
                                                   std::string_view path,
                                                   uint64_t offset,
                                                   uint64_t length) override {
    return view_->OpenFileRange(ctx, path, offset, length);
  }
  const format::RevisionRecord& Record() const override {
    return view_->Record();
  }

 private:
  std::unique_ptr<RevisionView> view_;
};

}  // namespace

base::Result<std::vector<publish::ScannedRevision>> CheckReader::ListRevisions(
    const base::Context& ctx) {
  return reader_.ListRevisions(ctx);
}

base::Result<std::unique_ptr<check::Revision>> CheckReader::OpenRevision(
    const base::Context& ctx, std::string_view revision_id) {
  auto view = reader_.OpenRevision(ctx, revision_id);
  if (!view) return base::Fail(view.error());
  // The pointer is converted to the base type by hand because the result wraps exactly that type.
  return std::unique_ptr<check::Revision>(
      std::make_unique<CheckRevision>(std::move(*view)));
}

base::Result<check::Result> Repository::Check(
    const base::Context& ctx, const check::Options& options) const {
  // A default-constructed Repository has no store. It is turned away here, before a reader is
  // built on the null pointer.
  if (store == nullptr) {
    return base::Fail(base::NewError("reduvoduvi repository: nil store"));
  }
  // The reader lives on this stack frame and is lent by address, so it serves this one call only.
  CheckReader reader(Reader(store, reader_opt));
  return check::CheckRepository(ctx, &reader, options);
}

}  // namespace reduvoduvi::repository
