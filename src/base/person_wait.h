#pragma once
// A wait for a person (a dialog's answer) may last for ever. A pool that bounds how many of its tasks run
// at once lets the thread running one of them say so: for the life of a PersonWait on that thread the
// pool does not count the task among those it bounds, so tasks that wait for a person never stop the rest.

namespace corvalune::base {

class PersonWait {
 public:
  // What the pool running the calling thread's task does when that task starts and ends such a wait.
  class Host {
   public:
    virtual void waiting_for_person() = 0;
    virtual void person_answered() = 0;

   protected:
    ~Host() = default;
  };

  // The host of the calling thread's task from now on; none: the thread runs no bounded task.
  static void set_host(Host* host);

  PersonWait();
  ~PersonWait();
  PersonWait(const PersonWait&) = delete;
  PersonWait& operator=(const PersonWait&) = delete;

 private:
  Host* host_;
};

}  // namespace corvalune::base
