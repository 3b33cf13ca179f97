// "Start selected service(s)": the ticked services, the values they ask for,
// the card's reader, the run on the services worker behind the progress
// dialog, and the steps after it.

#include "main_frame.h"

#include "action_status.h"
#include "app.h"
#include "eidkd_lang.h"
#include "parameters_dialog.h"
#include "pcsc_reader.h"
#include "secure_wipe.h"
#include "slot_reader.h"
#include "text_lookup.h"

#include <wx/log.h>
#include <wx/utils.h>

namespace {

constexpr unsigned int kWorkerStackSize = 400000;

// The values typed for the services of a run are wiped when the run ends,
// whichever way: the services that did not run still hold theirs.
class ParameterValuesWipe
{
public:
    explicit ParameterValuesWipe(std::vector<CServerAction *> &services) : m_services(services) { }
    ParameterValuesWipe(const ParameterValuesWipe &) = delete;
    ParameterValuesWipe &operator=(const ParameterValuesWipe &) = delete;
    ~ParameterValuesWipe()
    {
        for (CServerAction *service : m_services)
            for (CServerParameter &parameter : service->m_parameters)
                eidkd::SecureWipe(parameter.m_value);
    }

private:
    std::vector<CServerAction *> &m_services;
};

} // namespace

void MyCardDeskFrame::OnStartActions(wxCommandEvent &)
{
    const FlowScope flow(*this);
    const wxCheckBox *checkBoxes[] = {m_serviceCheckBox1, m_serviceCheckBox2, m_serviceCheckBox3,
                                      m_serviceCheckBox4, m_serviceCheckBox5};
    std::vector<size_t> ticked;
    for (size_t i = 0; i < sizeof checkBoxes / sizeof checkBoxes[0]; ++i)
        if (checkBoxes[i]->IsShown() && checkBoxes[i]->GetValue() && i < m_services.size())
            ticked.push_back(i);
    if (ticked.empty()) {
        Warning(_("Please select the service(s) you want to perform."));
        return;
    }
    if (!IsPkcs11ModuleBound())
        return;

    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
    CK_SLOT_INFO slotInfo = {};
    const CK_RV rv = functions->C_GetSlotInfo(m_cardSlot, &slotInfo);
    if (rv != CKR_OK) {
        Error(FormatMessage(_("Error %s occured while getting slot information"), CK_RVtoName(rv)));
        EndServicesConnection();
        return;
    }

    // The card's reader. With several readers that the slot's description
    // could name and that hold a card, none is guessed.
    const wxString description =
        GetCryptokiString(slotInfo.slotDescription, sizeof slotInfo.slotDescription, true);
    const std::string descriptionUtf8(description.utf8_str().data());
    const SlotReader match =
        MatchSlotReader(descriptionUtf8, (slotInfo.flags & CKF_TOKEN_PRESENT) != 0);
    if (match.kind == SlotReader::kAmbiguous) {
        wxLogMessage("Several smart card readers whose names begin with \"%s\" hold a card: the "
                     "services are not run",
                     description);
        Error(wxString::Format(_("Several smart card readers whose names begin with \"%s\" hold a "
                                 "card, so the reader of your card is not known. Please leave "
                                 "only your card in these readers and start the service(s) "
                                 "again."),
                               description));
        return;
    }
    CPcscReader reader(match.kind == SlotReader::kOne ? match.name : descriptionUtf8,
                       SCARD_SCOPE_SYSTEM);

    long setting = 0;
    const bool present = m_userConfig->Read(kLanguageKey, &setting);
    const char *language = ServicesLanguageCode(present, setting);

    std::vector<CServerAction *> services;
    const ParameterValuesWipe wipe(services);
    for (size_t position : ticked) {
        CServerAction *service = &m_services[position];
        services.push_back(service);
        if (service->m_parameters.empty())
            continue;
        MyParametersDlg dialog(this, *service, language);
        dialog.SetIcon(GetIcon());
        if (dialog.ShowModal() != wxID_OK) {
            reader.disconnect();
            return;
        }
    }

    wxBusyCursor busy;
    // A server that stops answering ends the run after the run's bound.
    SetChannelWait(ReadServicesWaitLimits(m_systemConfig).runMs, "service run");
    MyActionStatusDlg dialog(this);
    dialog.SetIcon(GetIcon());
    auto *worker = new ActionStatusThread(&reader, &services, language);
    if (worker->Create(&dialog, kWorkerStackSize) != wxTHREAD_NO_ERROR
        || worker->Run() != wxTHREAD_NO_ERROR) {
        // A detached thread that never ran is deleted here; nothing was sent.
        delete worker;
        wxLogMessage("The services worker could not be started");
        Error(_("The selected services could not be started. Please check the logs for more "
                "details"));
        return;
    }
    dialog.Layout();
    dialog.Fit();
    dialog.Refresh();
    const int result = dialog.ShowModal();

    if (result == RUN_SUCCEEDED) {
        wxLogMessage("The selected services were executed successfully");
        Info(_("The selected services were executed successfully"));
        EndSuccessfulRun();
    } else if (dialog.ConnectionOutOfStep()) {
        EndBrokenRun();
    }
}

void MyCardDeskFrame::EndSuccessfulRun()
{
    CloseSslConnection();
    CloseAuthSessions();
    // The card has changed: the next card access loads the module afresh.
    wxGetApp().ReleasePkcs11Module();
    m_cardSlot = kNoCardSlot;
    ClearInformation(false);
}

void MyCardDeskFrame::EndBrokenRun()
{
    wxLogMessage("The services connection is closed after the failed run.");
    EndServicesConnection();
}

void MyCardDeskFrame::EndServicesConnection()
{
    CloseSslConnection();
    CloseAuthSessions();
    m_notebook->SetSelection(PAGE_WELCOME);
    ClearServicesPanel();
}
