// The main window's side of the site window: the toolbar button "Site" opens it (one
// at a time), and the two never drive a device at once: while the site window works
// the main window's device commands are disabled, and while the main window's job
// runs the site window's device work waits.

#include "FormMain.h"
#include "ImagePanel.h"
#include "site/FormSite.h"

void TFormZelkLoader::btnSiteClick()
{
    if (m_site) {
        m_site->showNormal();
        m_site->raise();
        m_site->activateWindow();
        return;
    }
    SiteOptions options;
    options.discoveryDestinations = m_options.DiscoveryDestinations;
    options.programPath = m_options.ProgramPath;
    options.embeddedNames = FEmbeddedNames;
    options.mainWindowBusy = [this] { return JobRunning(); };
    options.imagePanel = m_imagePanel;
    m_site = new TFormSite(std::move(options), this);
    connect(m_site, &TFormSite::WorkingChanged, this, &TFormZelkLoader::UpdateCommands);
    connect(m_site, &QObject::destroyed, this, &TFormZelkLoader::UpdateCommands, Qt::QueuedConnection);
    connect(m_device, &DeviceWorker::BusyChanged, m_site, &TFormSite::UpdateCommands);
    connect(m_site, &TFormSite::ActionStarting, this, [this](const QStringList& devices) {
        // The action may give the chosen device other firmware or another address:
        // the main window forgets it, as after a factory reset.
        if (!FDeviceIP.isEmpty() && devices.contains(FDeviceIP)) {
            ForgetDevice();
            UpdateCommands();
        }
    });
    m_site->show();
}

bool TFormZelkLoader::SiteWorking() const
{
    return m_site && m_site->Working();
}
