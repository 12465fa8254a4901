// CObject: the common base of the class library's polymorphic classes. Here
// it carries only the virtual destructor, so that objects of derived classes
// are destroyed through a base pointer as they were there.
#pragma once

class CObject {
 public:
  virtual ~CObject() = default;

 protected:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
};
