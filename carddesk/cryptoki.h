// The PKCS#11 module's function list and the names of its return codes.
#pragma once

#include <p11-kit/pkcs11.h>

// Holds the function list the module returned from C_GetFunctionList; every
// call into the module goes through m_functionList.
class CCryptoki
{
public:
    explicit CCryptoki(CK_FUNCTION_LIST_PTR functionList) : m_functionList(functionList) { }

    CK_FUNCTION_LIST_PTR m_functionList;
};

// The name of a return code: the translated "No error" for CKR_OK, the
// CKR_ name for the codes of PKCS#11 v2.20, "0x%.8X" for any other code (in
// one static buffer that the next unknown code overwrites).
const wchar_t *CK_RVtoName(CK_RV rv);
