// Starting and stopping the sound output: the service thread and, on one processor, the message
// pump serving sound; a stop that must come back without a service thread; the output settings and
// the choice of DirectSound. Run by tests/sound_capture.py for its recording device (nothing here
// checks what sounds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvLog.h"
#include "QvTestSupport.h"
#include "Windows/QvSoundDevice.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvSystemInfo.h"

namespace {

class ComOnly : public testing::Environment {
public:
    void SetUp() override
    {
        LoadSystemApis();
        SetLogFolder(".");
        PrepareLogFile();
        StartComLayer();
    }
    void TearDown() override
    {
        StopComLayer();
        ReleaseSystemApis();
    }
};
const testing::Environment *const Com = testing::AddGlobalTestEnvironment(new ComOnly);

volatile LONG ServiceSteps;
void CountServiceStep(void) { InterlockedIncrement(&ServiceSteps); }

// StopSoundSystem on a thread of its own, given a few seconds: true when it came back with 0.
bool StopsInTime(void)
{
    struct Stop {
        static DWORD WINAPI Run(void *result)
        {
            *(int *)result = StopSoundSystem();
            return 0;
        }
    };
    int result = 1;
    HANDLE thread = CreateThread(nullptr, 0, Stop::Run, &result, 0, nullptr);
    bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!ended) {
        ADD_FAILURE() << "StopSoundSystem did not come back";
        ExitProcess(3);    // the stuck thread would hold the process for ever
    }
    return result == 0;
}

class SoundSystem : public testing::Test {
protected:
    void SetUp() override
    {
        SoundHandleHooks = {};
        SoundHandleHooks.ServiceStep = CountServiceStep;
        ServiceSteps = 0;
        SoundDevice.ServiceThreadDisabled = 0;
    }
    void TearDown() override
    {
        if (SoundDevice.Initialised) StopSoundSystem();
        SoundHandleHooks = {};
        SoundDevice.ServiceThreadDisabled = 0;
        SetSoundOutputMode(QV_SOUND_OUTPUT_XAUDIO2);
    }
};

TEST_F(SoundSystem, OnSeveralProcessorsTheServiceThreadServesAndStopsBeforeTheDevice)
{
    SystemFacts.ProcessorCount = 4;
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(SoundDevice.ServiceThreadRunning, 1);
    for (int i = 0; i < 5000 && ServiceSteps < 3; i++) Sleep(1);
    EXPECT_GE(ServiceSteps, 3);
    EXPECT_TRUE(StopsInTime());
    EXPECT_EQ(SoundDevice.ServiceControl, 2);
    EXPECT_EQ(SoundDevice.ServiceThreadRunning, 0);
    LONG after = ServiceSteps;
    Sleep(50);
    EXPECT_EQ(ServiceSteps, after);
}

// With one processor no service thread starts: the stop must not wait for one.
TEST_F(SoundSystem, OnOneProcessorTheMessagePumpServesAndTheStopReturns)
{
    SystemFacts.ProcessorCount = 1;
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(SoundDevice.ServiceThreadRunning, 0);
    Sleep(50);
    EXPECT_EQ(ServiceSteps, 0);
    ServeSoundFromMessagePump();
    ServeSoundFromMessagePump();
    EXPECT_EQ(ServiceSteps, 2);
    EXPECT_TRUE(StopsInTime());
    ServeSoundFromMessagePump();
    EXPECT_EQ(ServiceSteps, 2);
}

TEST_F(SoundSystem, AServiceThreadTurnedOffLeavesTheWorkToThePump)
{
    SystemFacts.ProcessorCount = 8;
    SoundDevice.ServiceThreadDisabled = 1;
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(SoundDevice.ServiceThreadRunning, 0);
    ServeSoundFromMessagePump();
    EXPECT_EQ(ServiceSteps, 1);
    EXPECT_TRUE(StopsInTime());
}

TEST_F(SoundSystem, StartsOnceStopsOnceAndRunsTheHandleHooks)
{
    static int starts, stops;
    starts = stops = 0;
    SoundHandleHooks.StartHandles = [] { starts++; };
    SoundHandleHooks.StopHandles = [] { stops++; };
    SystemFacts.ProcessorCount = 1;
    EXPECT_EQ(StopSoundSystem(), -1);
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(SetSoundOutputMode(QV_SOUND_OUTPUT_DIRECTSOUND), -1);
    EXPECT_EQ(SetSoundOutputRate(48000), -1);
    EXPECT_EQ(GetSoundOutputMode(), QV_SOUND_OUTPUT_XAUDIO2);
    EXPECT_EQ(StopSoundSystem(), 0);
    EXPECT_EQ(StopSoundSystem(), -1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(GetSoundOutputMode(), -1);
}

TEST_F(SoundSystem, SettingsAreCheckedAndDirectSoundCanBeChosen)
{
    EXPECT_EQ(SetSoundOutputMode(2), -1);
    EXPECT_EQ(SetSoundOutputRate(7999), -1);
    EXPECT_EQ(SetSoundOutputRate(192001), -1);
    EXPECT_EQ(SetSoundOutputRate(0), 0);
    ASSERT_EQ(SetSoundOutputMode(QV_SOUND_OUTPUT_DIRECTSOUND), 0);
    SystemFacts.ProcessorCount = 1;
    size_t before = ReadLogLines().size();
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(GetSoundOutputMode(), QV_SOUND_OUTPUT_DIRECTSOUND);
    std::vector<std::string> lines = ReadLogLines();
    std::vector<std::string> texts;
    for (size_t i = before; i < lines.size(); i++) texts.push_back(LogLineText(lines[i]));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), u8"DirectSound の初期化を行います");
    EXPECT_EQ(texts.back(), u8"DirectSound の初期化は正常に終了しました");
    for (const std::string &text : texts) EXPECT_EQ(text.find("XAudio2"), std::string::npos) << text;
    EXPECT_TRUE(StopsInTime());
}

// A buffer the sound handles release only after the device stopped still gives its memory back
// (the test main fails the run on a block left allocated).
TEST_F(SoundSystem, ABufferReleasedAfterTheDeviceStoppedFreesItsData)
{
    SystemFacts.ProcessorCount = 1;
    ASSERT_EQ(StartSoundSystem(), 0);
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    DSBUFFERDESC description = {sizeof(DSBUFFERDESC), DSBCAPS_CTRLVOLUME, 4000, 0, &format, {}};
    PLAYBUFFER buffer;
    ASSERT_EQ(PlayBufferCreate(&buffer, &description, nullptr, 0), 0);
    EXPECT_TRUE(StopsInTime());
    EXPECT_EQ(PlayBufferPlay(0, &buffer), -1);
    EXPECT_EQ(PlayBufferRelease(&buffer), 0);
    EXPECT_EQ(buffer.Valid, 0);
}

}  // namespace
