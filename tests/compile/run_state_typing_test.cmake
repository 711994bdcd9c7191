# Compiles small run kinds with the project's compiler: a kind whose description, moments, steps and
# waited call agree on its runs' state type compiles, and each that does not (moments making another
# state, steps of a type that is no run state, a waited call whose request carries another state) is
# refused by the compiler with the reason it gives. Run by CTest with -DCXX, -DINCLUDES (a list) and
# -DWORK (a scratch folder).
cmake_policy(SET CMP0007 NEW)
set(headers "#include <memory>
#include <string>
#include \"services/runs/kind_steps.hpp\"
#include \"services/runs/waited_run.hpp\"
using namespace pelmor@
using namespace pelmor::runs@
struct Mine final : WaitedRun { int kept = 0@ }@
struct Other final : WaitedRun {}@
struct NotAState {}@
struct Request {
  std::string nickname@
  std::shared_ptr<Mine> run@
}@
struct OtherRequest {
  std::string nickname@
  std::shared_ptr<Other> run@
}@
struct Steps final : KindStepsOf<Mine> {
  std::string end_line(const RunState& state, const Result<void>&) const override {
    return std::to_string(state_of(state).kept)@
  }
}@
")
# name | body (@ for ;, which a CMake list cannot hold) | what the compiler must say ("": it compiles)
set(cases
  "a kind that agrees on its state|const RunDescription<Request, RunRegistry, Mine> kind{
      .moments = [](AppContext&, const Request& r, const std::shared_ptr<RunRegistry>&, const Db&) {
        return RunMoments{.state = r.run}@
      }}@
    (void)run_to_end(app, kind, registry, Request{\"n\", std::make_shared<Mine>()}, std::chrono::seconds(1))@
    (void)Steps{}@|"
  "moments that make another state|const RunDescription<Request, RunRegistry, Mine> kind{
      .moments = [](AppContext&, const Request&, const std::shared_ptr<RunRegistry>&, const Db&) {
        return RunMoments{.state = std::make_shared<Other>()}@
      }}@ (void)kind@|conver"
  "steps of a type that is no run state|struct Bad final : KindStepsOf<NotAState> {}@ (void)Bad{}@|a run's state is a RunState"
  "a waited call whose request carries another state|const RunDescription<OtherRequest, RunRegistry, Mine> kind{}@
    (void)run_to_end(app, kind, registry, OtherRequest{\"n\", std::make_shared<Other>()}, std::chrono::seconds(1))@|run_to_end")
set(flags -std=c++23 -fsyntax-only -Werror -DASIO_STANDALONE)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "@" ";" prelude "${headers}")
set(failed "")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 body)
  string(REPLACE "@" ";" body "${body}")
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
  endif()
  math(EXPR n "${n} + 1")
  set(file "${WORK}/case_${n}.cpp")
  file(WRITE "${file}" "${prelude}
void use_case(AppContext& app, const std::shared_ptr<RunRegistry>& registry) {
  ${body}
}
")
  execute_process(COMMAND ${CXX} ${flags} "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failed "\n${name}: did not compile:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failed "\n${name}: compiled")
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failed "\n${name}: refused without \"${expected}\":\n${err}")
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
