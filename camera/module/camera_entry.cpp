/*
 * Drives one camera's engine on demand. A switch, check or reset goes through prepare_engine,
 * which reloads the record, makes the engine if there is none and hands it the settings. The call
 * then acts on the engine, and end_engine_when_idle destroys it once preview and detection are
 * both 0.
 */
#include "camera/module/camera_entry.h"

#include "foundation/history_logger.h"

namespace kov {

CameraEntry::CameraEntry(int32_t number, const CameraEngineFactory& factory)
    : m_factory(factory)
{
    m_settings.SetNumber(number);
    m_settings.Load();
}

CameraEntry::~CameraEntry() = default;

bool CameraEntry::prepare_engine()
{
    m_settings.Load();
    if (!m_engine && m_factory)
        m_engine = m_factory(m_settings);
    if (!m_engine)
        return false;
    m_engine->UseSettings(m_settings);
    return true;
}

void CameraEntry::Preview(int32_t on)
{
    bool changed = (on != 0) != (m_preview != 0);
    // prepare_engine comes first, so a running engine gets the fresh record even when the value
    // goes from 1 to 2 and nothing is switched.
    if (prepare_engine() && changed)
        m_engine->SetPreview(on != 0);
    m_preview = on;
    end_engine_when_idle();
}

void CameraEntry::StartDetect(int32_t on)
{
    bool changed = (on != 0) != (m_detect != 0);
    if (prepare_engine() && changed)
        m_engine->SetDetect(on != 0);
    m_detect = on;
    end_engine_when_idle();
}

int32_t CameraEntry::Check(HistoryLogger& logger)
{
    int32_t result = 0;
    // On an idle camera the engine lives for this one call.
    if (prepare_engine()) {
        result = m_engine->Check() == 1 ? 1 : 0;
    } else {
        std::string line = "Could not connect to camera " + m_settings.GetName() + " !";
        logger.WriteError(line);
    }
    end_engine_when_idle();
    return result;
}

void CameraEntry::ResetDetect()
{
    if (prepare_engine())
        m_engine->ResetDetect();
    end_engine_when_idle();
}

void CameraEntry::end_engine_when_idle()
{
    if (m_preview == 0 && m_detect == 0)
        m_engine.reset();
}

} // namespace kov
