/*
 * eidkd_engine.so: OpenSSL dynamic engine "eidkd" giving TLS the card's key
 * and certificate through the eID-KD PKCS#11 module (by way of libp11).
 *
 * The engine offers no algorithm of its own: the keys it loads carry
 * libp11's methods, which send the private operations to the module. So
 * making it the default for every algorithm leaves software keys alone.
 *
 * The module is shared with the program that loads the engine (CardDesk
 * loads it too and logs the card in with PIN1 before it asks for the key),
 * so the engine finalises and unloads it only when the engine itself goes,
 * at the program's exit.
 *
 * For tests of the program's failure paths, the environment variable
 * EIDKD_ENGINE_FAIL (a comma-separated list, read at each call) makes the
 * engine refuse to load the key ("key") or the certificate ("cert").
 */

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <libp11.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char engine_id[] = "eidkd";
static const char engine_name[] = "eID-KD card engine";

#define CMD_MODULE_PATH ENGINE_CMD_BASE
#define CMD_RE_ENUMERATE (ENGINE_CMD_BASE + 1)
#define CMD_LOAD_CERT_CTRL (ENGINE_CMD_BASE + 2)

static const ENGINE_CMD_DEFN engine_cmds[] = {
    {CMD_MODULE_PATH, "MODULE_PATH", "Path of the card's PKCS#11 module", ENGINE_CMD_FLAG_STRING},
    {CMD_RE_ENUMERATE, "RE_ENUMERATE", "Read the module's slots and tokens again",
     ENGINE_CMD_FLAG_NO_INPUT},
    {CMD_LOAD_CERT_CTRL, "LOAD_CERT_CTRL", "Certificate by identifier \"slot_N-label_L\"",
     ENGINE_CMD_FLAG_INTERNAL},
    {0, NULL, NULL, 0}};

/* Parameter record of LOAD_CERT_CTRL: identifier in, certificate out. */
struct load_cert_params {
    const char *s_slot_cert_id;
    X509 *cert;
};

/* One process-wide state: the library is loaded once per process. */
static char *module_path;
static PKCS11_CTX *p11_ctx;
static int p11_loaded;
static PKCS11_SLOT *p11_slots;
static unsigned int p11_nslots;

static void drop_slots(void)
{
    if (p11_slots)
        PKCS11_release_all_slots(p11_ctx, p11_slots, p11_nslots);
    p11_slots = NULL;
    p11_nslots = 0;
}

static int ensure_slots(void)
{
    if (!module_path)
        return 0;
    if (!p11_ctx)
        p11_ctx = PKCS11_CTX_new();
    if (!p11_ctx)
        return 0;
    if (!p11_loaded) {
        /* A failed load leaves the context empty: a later MODULE_PATH or
         * RE_ENUMERATE tries again. */
        if (PKCS11_CTX_load(p11_ctx, module_path) != 0)
            return 0;
        p11_loaded = 1;
    }
    if (!p11_slots && PKCS11_enumerate_slots(p11_ctx, &p11_slots, &p11_nslots) != 0) {
        p11_slots = NULL;
        p11_nslots = 0;
        return 0;
    }
    return 1;
}

/* Whether EIDKD_ENGINE_FAIL names `what`. */
static int switched_off(const char *what)
{
    const char *list = getenv("EIDKD_ENGINE_FAIL");
    const size_t length = strlen(what);
    while (list && *list) {
        if (strncmp(list, what, length) == 0 && (list[length] == ',' || list[length] == '\0'))
            return 1;
        list = strchr(list, ',');
        if (list)
            ++list;
    }
    return 0;
}

/* Splits "slot_%d-label_%s" into the slot identifier and the label. */
static int parse_id(const char *id, unsigned long *slot, const char **label)
{
    const char *p;
    char *end;
    if (!id || strncmp(id, "slot_", 5) != 0)
        return 0;
    *slot = strtoul(id + 5, &end, 10);
    if (end == id + 5)
        return 0;
    p = end;
    if (strncmp(p, "-label_", 7) != 0)
        return 0;
    *label = p + 7;
    return 1;
}

static PKCS11_SLOT *find_slot_in_list(unsigned long id)
{
    unsigned int i;
    for (i = 0; i < p11_nslots; ++i) {
        PKCS11_SLOT *slot = &p11_slots[i];
        if (PKCS11_get_slotid_from_slot(slot) == id && slot->token)
            return slot;
    }
    return NULL;
}

/* The slot of a token; a card that came after the last enumeration makes
 * the engine enumerate again. */
static PKCS11_SLOT *find_slot(unsigned long id)
{
    PKCS11_SLOT *slot;
    if (!ensure_slots())
        return NULL;
    slot = find_slot_in_list(id);
    if (slot)
        return slot;
    drop_slots();
    if (!ensure_slots())
        return NULL;
    return find_slot_in_list(id);
}

/* Whether the token is logged in through the module's own state, which the
 * program's login (through its own load of the module) has set: libp11 only
 * knows about logins made through itself. */
static int token_logged_in(unsigned long slot_id)
{
    void *handle;
    CK_C_GetFunctionList get;
    CK_FUNCTION_LIST *f = NULL;
    CK_SESSION_HANDLE session;
    CK_SESSION_INFO info;
    int in = 0;
    if (!module_path)
        return 0;
    handle = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return 0;
    get = (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList");
    if (get && get(&f) == CKR_OK
        && f->C_OpenSession(slot_id, CKF_SERIAL_SESSION, NULL, NULL, &session) == CKR_OK) {
        if (f->C_GetSessionInfo(session, &info) == CKR_OK)
            in = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
        f->C_CloseSession(session);
    }
    dlclose(handle);
    return in;
}

/* Asks for the PIN through the caller's UI method; only when the token is
 * not logged in already. */
static int login_with_ui(PKCS11_SLOT *slot, UI_METHOD *ui_method, void *cb_data)
{
    char pin[65];
    UI *ui;
    int ok = 0;
    if (!ui_method)
        return 0;
    ui = UI_new_method(ui_method);
    if (!ui)
        return 0;
    if (cb_data)
        UI_add_user_data(ui, cb_data);
    memset(pin, 0, sizeof pin);
    if (UI_add_input_string(ui, "PIN1: ", UI_INPUT_FLAG_DEFAULT_PWD, pin, 4, sizeof pin - 1) > 0
        && UI_process(ui) == 0 && pin[0])
        ok = PKCS11_login(slot, 0, pin) == 0;
    OPENSSL_cleanse(pin, sizeof pin);
    UI_free(ui);
    return ok;
}

static EVP_PKEY *load_privkey(ENGINE *e, const char *key_id, UI_METHOD *ui_method, void *cb_data)
{
    unsigned long slot_id;
    const char *label;
    PKCS11_SLOT *slot;
    PKCS11_KEY *keys = NULL;
    unsigned int nkeys = 0, i;
    (void)e;
    if (switched_off("key") || !parse_id(key_id, &slot_id, &label))
        return NULL;
    slot = find_slot(slot_id);
    if (!slot)
        return NULL;
    if (!token_logged_in(slot_id) && !login_with_ui(slot, ui_method, cb_data))
        return NULL;
    if (PKCS11_enumerate_keys(slot->token, &keys, &nkeys) != 0)
        return NULL;
    for (i = 0; i < nkeys; ++i) {
        if (keys[i].label && strcmp(keys[i].label, label) == 0)
            return PKCS11_get_private_key(&keys[i]);
    }
    return NULL;
}

static int load_cert(struct load_cert_params *params)
{
    unsigned long slot_id;
    const char *label;
    PKCS11_SLOT *slot;
    PKCS11_CERT *certs = NULL;
    unsigned int ncerts = 0, i;
    if (!params || switched_off("cert") || !parse_id(params->s_slot_cert_id, &slot_id, &label))
        return 0;
    slot = find_slot(slot_id);
    if (!slot || PKCS11_enumerate_certs(slot->token, &certs, &ncerts) != 0)
        return 0;
    for (i = 0; i < ncerts; ++i) {
        if (certs[i].label && strcmp(certs[i].label, label) == 0 && certs[i].x509) {
            params->cert = X509_dup(certs[i].x509);
            return params->cert != NULL;
        }
    }
    return 0;
}

static int engine_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    (void)e;
    (void)i;
    (void)f;
    switch (cmd) {
    case CMD_MODULE_PATH: {
        char *copy;
        if (!p)
            return 0;
        copy = OPENSSL_strdup((const char *)p);
        if (!copy)
            return 0;
        OPENSSL_free(module_path);
        module_path = copy;
        /* Enumerating makes libp11 close the sessions of every slot (which
         * logs a token out), so it happens here and at RE_ENUMERATE, before
         * the program logs the card in, and not when the key is loaded. */
        drop_slots();
        return ensure_slots();
    }
    case CMD_RE_ENUMERATE:
        /* The module's other user may have finalised, unloaded, reloaded and
         * initialised it again: the old slot list means nothing now. */
        drop_slots();
        return ensure_slots();
    case CMD_LOAD_CERT_CTRL:
        return load_cert((struct load_cert_params *)p);
    default:
        return 0;
    }
}

static int engine_init(ENGINE *e)
{
    (void)e;
    return 1;
}

static int engine_finish(ENGINE *e)
{
    (void)e;
    return 1;
}

/* The engine goes (at the program's exit): its slots, its libp11 context and
 * the module path go with it. The module is finalised only then: the
 * program has released its own binding of it before. */
static int engine_destroy(ENGINE *e)
{
    (void)e;
    drop_slots();
    if (p11_ctx) {
        if (p11_loaded)
            PKCS11_CTX_unload(p11_ctx);
        PKCS11_CTX_free(p11_ctx);
    }
    p11_ctx = NULL;
    p11_loaded = 0;
    OPENSSL_free(module_path);
    module_path = NULL;
    return 1;
}

static int bind(ENGINE *e, const char *id)
{
    if (id && strcmp(id, engine_id) != 0)
        return 0;
    return ENGINE_set_id(e, engine_id) && ENGINE_set_name(e, engine_name)
           && ENGINE_set_init_function(e, engine_init)
           && ENGINE_set_finish_function(e, engine_finish)
           && ENGINE_set_destroy_function(e, engine_destroy)
           && ENGINE_set_ctrl_function(e, engine_ctrl) && ENGINE_set_cmd_defns(e, engine_cmds)
           && ENGINE_set_load_privkey_function(e, load_privkey);
}

IMPLEMENT_DYNAMIC_BIND_FN(bind)
IMPLEMENT_DYNAMIC_CHECK_FN()
