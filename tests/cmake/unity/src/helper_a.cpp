namespace fixture {
namespace {

int helper() { return 1; }

}  // namespace

int a() { return helper(); }

}  // namespace fixture
